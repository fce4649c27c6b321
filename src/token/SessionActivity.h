// Which token sessions have a read or a signature under way. Work that is only a refresh (the
// status menu's certificate list) checks it and stays away from a session somebody is using.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace orvo
{

// Thread-safe: scopes are opened on the main thread and closed wherever the work ends.
class SessionActivity
{
public:
    // Marks the session busy for its lifetime.
    class Scope
    {
    public:
        Scope() = default;
        Scope(SessionActivity& activity, std::uint64_t session);
        ~Scope();
        Scope(Scope&& other) noexcept;
        Scope& operator=(Scope&& other) noexcept;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        void release();
        SessionActivity* activity_ = nullptr;
        std::uint64_t session_ = 0;
    };

    Scope begin(std::uint64_t session) { return Scope(*this, session); }
    bool isBusy(std::uint64_t session) const;

private:
    void enter(std::uint64_t session);
    void leave(std::uint64_t session);

    mutable std::mutex mutex_;
    std::map<std::uint64_t, int> running_; // session -> scopes open on it
};

} // namespace orvo
