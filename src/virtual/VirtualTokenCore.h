// What the parts of the virtual-token service share: the collaborators, the work counted on
// worker threads, the holds signatures take on a token, and the rules each part applies the same
// way (which row a request names, a PIN judged under the lockout, a token removed, a kept PKCS#12
// written).
#pragma once

#include "platform/BackgroundCall.h"
#include "store/PINVerifier.h"
#include "store/VirtualBlockStore.h"
#include "virtual/VirtualTokenService.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace orvo
{

// The collaborators are its own members (store, blocks, pinAge, ...).
class VirtualTokenCore : public VirtualTokenService::Collaborators
{
public:
    // A PIN judged under the lockout, or not judged at all: `outsideBounds` when it cannot be the
    // token's PIN for its length (`bounds`), which counts for nothing.
    struct Judgement {
        enum class Kind { blocked, wrongPIN, accepted, outsideBounds };
        Kind kind = Kind::blocked;
        VirtualBlockInfo info; // blocked, wrongPIN (info.isBlocked: this PIN began the block)
        PINBounds bounds; // outsideBounds
    };

    explicit VirtualTokenCore(VirtualTokenService::Collaborators collaborators);
    // Waits for the work still running on workers: it uses the collaborators and the caches.
    void waitIdle();

    // Runs `fn` on a worker thread, counted, so that the service's end can wait for it.
    template <typename Fn> auto inBackground(Fn fn);

    // Which virtual tokens signatures are using, and which are being removed. A removal refuses
    // new holds of its token and waits for the given ones to end, so that nothing signs with, or
    // rebuilds, a token's file once its row is gone.
    class Holds;
    Holds& holds() { return *holds_; }

    // By thumbprint (any case, colons allowed), else by serial exactly as given, else (only when
    // both are empty) the active certificate when it is a virtual one.
    std::optional<VirtualTokenRecord> resolveRecord(std::string_view certThumb, std::string_view certSN);
    // The store could not be read and the certificate named (else the active one) is a virtual
    // token's.
    bool namesUnreadableToken(std::string_view certThumb, std::string_view certSN);

    // Judges a PIN against the row's verifier under the serial's lockout; replaces a bare SHA-1
    // verifier after a right PIN that keeps the bounds below. A blocked token is answered first; a
    // PIN outside the bounds is then refused unjudged. Blocking (key derivation): call off the main
    // thread.
    Judgement judgePIN(const std::string& certSN, const std::optional<std::string>& verifier, const std::string& pin);
    // The lengths the PIN of a row with this verifier can have. This agent keeps a salted verifier
    // only of a PIN chosen under the new-PIN rules (at least 6 characters, no most), at issuance
    // or a PIN change; a bare SHA-1 came from a store another program wrote, under rules nobody
    // here can vouch for, so only an empty PIN is refused there, as for a row without a verifier.
    static PINBounds pinBoundsOf(const std::optional<std::string>& verifier);
    // Whether the PIN's length (its characters, as the rules count them) is within the bounds.
    static bool admitsPIN(const PINBounds& bounds, std::string_view pin);
    // Removes the token's row, waits for the signatures that hold the token, then removes its
    // file: a kill in between leaves a file no row claims, which never signs and goes at the next
    // start. True when a row was deleted; false, with the file kept, when the row stays.
    bool removeToken(const std::string& certSN, const std::string& certThumb);
    void clearActiveIfNamed(const std::string& certSN, const std::string& certThumb);
    // Keeps a PKCS#12 of the row's key and certificate under a new random password, as the
    // virtual token's file; `pending` until the row's binding claims it.
    void keepPFX(const VirtualTokenRecord& row, const Bytes& certificate, const CertificateInfo& info, bool pending);

    static std::string normalized(std::string_view text);
    static bool present(const std::optional<std::string>& text);
    // What a flow that outlived the service throws.
    static VTError stopped();
    static constexpr std::string_view stoppedMessage = "The virtual-token service has stopped.";

private:
    class Jobs;
    std::unique_ptr<Jobs> jobs_;
    std::unique_ptr<Holds> holds_;
    std::unique_ptr<PINCheckCache> pinCache_;
};

class VirtualTokenCore::Jobs
{
public:
    // One job: counted from its creation until its work ends, or until every copy of it goes
    // when it never runs.
    class Ticket
    {
    public:
        explicit Ticket(Jobs& jobs)
            : jobs_(jobs)
        {
        }
        ~Ticket() { release(); }
        void release()
        {
            if (!released_.exchange(true))
                jobs_.leave();
        }

    private:
        Jobs& jobs_;
        std::atomic_bool released_ { false };
    };

    std::shared_ptr<Ticket> enter()
    {
        std::lock_guard lock(mutex_);
        ++running_;
        return std::make_shared<Ticket>(*this);
    }
    void waitIdle()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void leave()
    {
        std::lock_guard lock(mutex_);
        if (--running_ == 0)
            idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

class VirtualTokenCore::Holds
{
public:
    // Released when the last copy goes.
    using Guard = std::shared_ptr<void>;

    // None while the token is being removed.
    Guard hold(const std::string& thumbprint)
    {
        std::lock_guard lock(mutex_);
        if (removing_.contains(thumbprint))
            return nullptr;
        ++holders_[thumbprint];
        return Guard(this, [this, thumbprint](void*) { release(thumbprint); });
    }
    // Refuses new holds of the token until the guard goes.
    Guard beginRemoval(const std::string& thumbprint)
    {
        std::lock_guard lock(mutex_);
        removing_.insert(thumbprint);
        return Guard(this, [this, thumbprint](void*) {
            std::lock_guard lock(mutex_);
            removing_.erase(removing_.find(thumbprint));
        });
    }
    void waitForHolders(const std::string& thumbprint)
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !holders_.contains(thumbprint); });
    }

private:
    void release(const std::string& thumbprint)
    {
        std::lock_guard lock(mutex_);
        const auto it = holders_.find(thumbprint);
        if (it != holders_.end() && --it->second == 0) {
            holders_.erase(it);
            released_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, int> holders_;
    std::multiset<std::string> removing_;
};

template <typename Fn> auto VirtualTokenCore::inBackground(Fn fn)
{
    return backgroundCall([ticket = jobs_->enter(), fn = std::move(fn)] {
        // Released when the work ends, not when its awaiting flow resumes: the service's end
        // waits on the main thread, where that resumption would run.
        struct Done {
            Jobs::Ticket& ticket;
            ~Done() { ticket.release(); }
        } done { *ticket };
        return fn();
    });
}

} // namespace orvo
