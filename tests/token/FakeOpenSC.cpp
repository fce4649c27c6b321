// A fake of OpenSC's card library, built as libopensc.so.8: the calls the agent makes, with the
// signatures and structure layouts of release 0.23.0, over readers and cards a test describes.
// It checks every pointer it is given against those it handed out, so a stale or wrong pointer
// shows as a recorded misuse instead of a crash. Built once more without sc_pkcs15_bind, to stand
// for a library that lacks a call.
#include "FakeOpenSC.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using orvo::test::FakeCard;
using orvo::test::FakeOpenSCState;

// Marks a call for export under its unmangled C name with default visibility, so the agent finds
// it by the name the real library uses, even when the rest of the build hides its symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

using u8 = unsigned char;

// clang-format off
// The structures as release 0.23.0 declares them (on 64-bit Linux), written out member by member
// so that the compiler, not a table, places the members the agent reads.
struct sc_pkcs15_id { u8 value[255]; std::size_t len; };
// Sixteen value bytes and then a length: the length lands at offset 16, so the whole is 24 bytes.
// Paths and application identifiers below embed it.
struct sc_aid { u8 value[16]; std::size_t len; };
// Comes to 0x40 bytes: 16 value bytes, the length at 16, three ints ending at 36, then the
// identifier aligned to 40. The certificate and PIN offsets below rest on this size.
struct sc_path { u8 value[16]; std::size_t len; int index; int count; int type; sc_aid aid; };
struct sc_pkcs15_der { u8* value; std::size_t len; };
struct sc_pkcs15_accesscontrol_rule { unsigned access_mode; sc_pkcs15_id auth_id; };
// The fake fills only the type, label, flags and data of an object. The next and prev links stay
// null, because objects reach the agent through sc_pkcs15_get_objects arrays and never as a chain.
struct sc_pkcs15_object {
    unsigned type; char label[255]; unsigned flags; sc_pkcs15_id auth_id;
    int usage_counter; int user_consent; sc_pkcs15_accesscontrol_rule access_rules[8];
    void* data; void* emulated; void* df; sc_pkcs15_object* next; sc_pkcs15_object* prev;
    sc_pkcs15_der content; int session_object;
};
// The identifier takes 0x108 bytes (255 value bytes padded to 256, then the length). So authority
// sits at 0x108 and the path aligns to 0x110.
struct sc_pkcs15_cert_info { sc_pkcs15_id id; int authority; sc_path path; sc_pkcs15_der value; };
struct sc_pkcs15_prkey_info { sc_pkcs15_id id; unsigned usage, access_flags; int native, key_reference; std::size_t modulus_length; };
struct sc_pkcs15_pin_attributes {
    unsigned flags, type; std::size_t min_length, stored_length, max_length; int reference; u8 pad_char;
};
struct sc_pkcs15_auth_info {
    sc_pkcs15_id auth_id; sc_path path; unsigned auth_type;
    // The other_methods array makes the union 272 bytes however small pin is. Thus 0x150 plus
    // 0x110 puts auth_method at 0x260, as checked below.
    union { sc_pkcs15_pin_attributes pin; u8 other_methods[272]; } attrs;
    unsigned auth_method; int tries_left, max_tries, logged_in, max_unlocks;
};
struct sc_pkcs15_cert {
    int version; u8* serial; std::size_t serial_len; u8* issuer; std::size_t issuer_len;
    u8* subject; std::size_t subject_len; u8* extensions; std::size_t extensions_len;
    void* key; sc_pkcs15_der data;
};
struct sc_pkcs15_tokeninfo {
    unsigned version, flags; char* label; char* serial_number; char* manufacturer_id;
};
// The agent reads only flags and tokeninfo. Every other pointer is left null by the fake.
struct sc_pkcs15_card {
    void* card; unsigned flags; void* app; void* file_app; void* file_tokeninfo; void* file_odf;
    void* file_unusedspace; void* df_list; void* obj_list; sc_pkcs15_tokeninfo* tokeninfo;
};
// Only name is filled. Its offset of 0x20 follows four pointers of eight bytes each.
struct sc_reader {
    void* ctx; const void* driver; const void* ops; void* drv_data; char* name; char* vendor;
    u8 version_major, version_minor; unsigned long flags, capabilities;
    unsigned supported_protocols, active_protocol; std::size_t max_send_size, max_recv_size;
};

// Positions read off the release's own library code, which the declarations above must meet.
static_assert(offsetof(sc_reader, name) == 0x20);
// Flags follow type (4 bytes) and label (255 bytes): 4 plus 255 is 259, which rounds up to 260, or
// 0x104.
static_assert(offsetof(sc_pkcs15_object, label) == 4 && offsetof(sc_pkcs15_object, flags) == 0x104);
// After auth_id ends at 0x210 come two ints, then eight access rules of 0x110 bytes each, from
// 0x218: 0x218 plus 0x880 is 0xa98.
static_assert(offsetof(sc_pkcs15_object, data) == 0xa98);
static_assert(offsetof(sc_pkcs15_cert_info, path) == 0x110 && offsetof(sc_pkcs15_cert_info, value) == 0x150);
// The identifier (0x108 bytes) and the path (0x40 bytes) end at 0x148. The union then aligns to 8
// at 0x150.
static_assert(offsetof(sc_pkcs15_auth_info, auth_type) == 0x148 && offsetof(sc_pkcs15_auth_info, attrs) == 0x150);
static_assert(offsetof(sc_pkcs15_auth_info, auth_method) == 0x260 && offsetof(sc_pkcs15_auth_info, tries_left) == 0x264);
static_assert(offsetof(sc_pkcs15_auth_info, attrs.pin.min_length) == 0x158
    && offsetof(sc_pkcs15_auth_info, attrs.pin.max_length) == 0x168);
static_assert(offsetof(sc_pkcs15_cert, key) == 0x48 && offsetof(sc_pkcs15_cert, data) == 0x50);
static_assert(sizeof(sc_pkcs15_cert) == 0x60);
static_assert(offsetof(sc_pkcs15_prkey_info, usage) == 0x108 && offsetof(sc_pkcs15_prkey_info, modulus_length) == 0x118);
// Card pointer at 0, flags at 8, then eight pointers of eight bytes from 16: tokeninfo, the
// eighth, is at 16 plus 56, which is 72.
static_assert(offsetof(sc_pkcs15_card, flags) == 8 && offsetof(sc_pkcs15_card, tokeninfo) == 72);
static_assert(offsetof(sc_pkcs15_tokeninfo, label) == 8 && offsetof(sc_pkcs15_tokeninfo, serial_number) == 16
    && offsetof(sc_pkcs15_tokeninfo, manufacturer_id) == 24);
// clang-format on

constexpr int SC_ERROR_CARD_NOT_PRESENT = -1104;
constexpr int SC_ERROR_SECURITY_STATUS_NOT_SATISFIED = -1211;
constexpr int SC_ERROR_AUTH_METHOD_BLOCKED = -1212;
constexpr int SC_ERROR_BUFFER_TOO_SMALL = -1303;
constexpr int SC_ERROR_PIN_CODE_INCORRECT = -1214;
constexpr int SC_ERROR_INVALID_ARGUMENTS = -1300;
// The object types sc_pkcs15_get_objects is asked for. Both certificate values select the same
// list there.
constexpr unsigned TYPE_PRKEY_RSA = 0x101;
constexpr unsigned TYPE_CERT_CLASS = 0x400;
constexpr unsigned TYPE_CERT_X509 = 0x401;
constexpr unsigned TYPE_AUTH_PIN = 0x601;
constexpr unsigned CO_FLAG_PRIVATE = 0x01;

// Each reader the agent sees is the address of record, the first member. The readers table maps
// that address back here to learn the context and the index into the state's readers.
struct Reader {
    sc_reader record {};
    void* context = nullptr;
    std::size_t index = 0;
    std::string name;
};

// Owns its readers; releasing the context frees them and drops them from the readers table.
struct Context {
    std::vector<std::unique_ptr<Reader>> readers;
};

// The handle the agent gets is this object's own address. The reader field is an index into the
// state's readers, used to look up the card live.
struct Card {
    void* context = nullptr;
    std::size_t reader = 0;
};

// Built once per bind from a copy of the card's contents. Heap ownership keeps record, tokenInfo
// and the strings at fixed addresses while the handle and the token-information pointers are in
// use.
struct Binding {
    sc_pkcs15_card record {}; // what the library hands out
    sc_pkcs15_tokeninfo tokenInfo {};
    std::string label, serial, manufacturer; // the token information's texts
    void* card = nullptr;
    std::size_t reader = 0;
    // Index i here matches index i in the card's pins. The PIN calls rely on this to find the live
    // PIN a handed-out object stands for.
    std::vector<std::unique_ptr<sc_pkcs15_object>> pins; // in the card's order
    std::vector<std::unique_ptr<sc_pkcs15_auth_info>> pinInfos;
    std::vector<std::unique_ptr<sc_pkcs15_object>> certificates;
    std::vector<std::unique_ptr<sc_pkcs15_cert_info>> certificateInfos;
    std::vector<std::unique_ptr<sc_pkcs15_object>> keys;
    std::vector<std::unique_ptr<sc_pkcs15_prkey_info>> keyInfos;
};

// Heap-allocated and replaced, never deleted, by orvo_fake_opensc_reset.
FakeOpenSCState* state = new FakeOpenSCState;
std::mutex mutex; // the library's own bookkeeping; calls are still counted when they overlap
std::map<void*, std::unique_ptr<Context>> contexts;
// Does not own: the Reader objects belong to their Context, and sc_release_context erases their
// entries.
std::map<void*, Reader*> readers;
std::map<void*, std::unique_ptr<Card>> cards;
std::map<void*, std::unique_ptr<Binding>> bindings;
// Certificates from sc_pkcs15_read_certificate that are not yet freed, allocated with calloc and
// malloc to match the free calls in sc_pkcs15_free_certificate.
std::set<void*> certificates;

// Counts a running call, so that a test can see whether two calls overlapped, and holds the
// bookkeeping lock for the rest of it.
class Call
{
public:
    // The name is recorded and the running count raised before the lock is taken. So two threads
    // that enter together both count as running, and the second registers an overlap, even though
    // the rest of their calls take turns.
    explicit Call(const char* name)
    {
        {
            std::lock_guard guard(mutex);
            state->calls.push_back(name);
        }
        if (++state->running > 1)
            ++state->overlaps;
        // The sleep happens outside the lock, which widens the window in which another thread's
        // call can start and be counted as an overlap.
        if (state->callDelayMicroseconds)
            std::this_thread::sleep_for(std::chrono::microseconds(state->callDelayMicroseconds));
        lock_ = std::unique_lock(mutex);
    }
    // Lowers the count while lock_ is still held; the lock is released afterwards, when the member
    // is destroyed.
    ~Call() { --state->running; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Returns the invalid-argument status so a call can answer `return misuse(...)`. Callers that only
// note a misuse go on with their work.
int misuse(const std::string& note)
{
    state->misuses.push_back(note);
    return SC_ERROR_INVALID_ARGUMENTS;
}

// Reads the test's state on every call, so a card the test removes from a reader after connecting
// makes later calls answer card-not-present.
FakeCard* cardIn(std::size_t reader)
{
    if (reader >= state->readers.size() || !state->readers[reader].card)
        return nullptr;
    return &*state->readers[reader].card;
}

// Zero-fills first so the label always ends in a zero byte. For example, a 300-character label
// keeps its first 254 characters.
void copyLabel(sc_pkcs15_object& object, const std::string& label)
{
    std::memset(object.label, 0, sizeof object.label);
    std::memcpy(object.label, label.data(), std::min(label.size(), sizeof object.label - 1));
}

// Compiled into both builds but called only by sc_pkcs15_bind, which the build without bind leaves
// out.
[[maybe_unused]] std::unique_ptr<Binding> bindingOf(void* card, std::size_t reader, const FakeCard& contents)
{
    auto binding = std::make_unique<Binding>();
    binding->card = card;
    binding->reader = reader;
    binding->label = contents.label;
    binding->serial = contents.serialNumber;
    binding->manufacturer = contents.manufacturer;
    // The pointers address the binding's own copies, so they stay valid until unbind whatever the
    // test later does to the card.
    binding->tokenInfo.label = contents.label.empty() ? nullptr : binding->label.data();
    binding->tokenInfo.serial_number = contents.serialNumber.empty() ? nullptr : binding->serial.data();
    binding->tokenInfo.manufacturer_id = contents.manufacturer.empty() ? nullptr : binding->manufacturer.data();
    binding->record.card = card;
    // The flag is set only when the card is marked emulated; otherwise flags are zero.
    binding->record.flags = contents.emulated ? 0x02000000u : 0u;
    binding->record.tokeninfo = &binding->tokenInfo;
    for (const auto& pin : contents.pins) {
        auto info = std::make_unique<sc_pkcs15_auth_info>();
        info->auth_type = pin.authType;
        info->attrs.pin.flags = pin.flags;
        info->tries_left = pin.triesLeft;
        info->attrs.pin.min_length = pin.minLength;
        info->attrs.pin.max_length = pin.maxLength;
        auto object = std::make_unique<sc_pkcs15_object>();
        object->type = TYPE_AUTH_PIN;
        copyLabel(*object, pin.label);
        object->data = info.get();
        binding->pinInfos.push_back(std::move(info));
        binding->pins.push_back(std::move(object));
    }
    for (const auto& certificate : contents.certificates) {
        auto info = std::make_unique<sc_pkcs15_cert_info>();
        // Identifiers longer than 255 bytes are cut: a 300-byte identifier keeps 255.
        info->id.len = std::min(certificate.id.size(), sizeof info->id.value);
        std::memcpy(info->id.value, certificate.id.data(), info->id.len);
        auto object = std::make_unique<sc_pkcs15_object>();
        object->type = TYPE_CERT_X509;
        object->flags = certificate.isPrivate ? CO_FLAG_PRIVATE : 0;
        copyLabel(*object, certificate.label);
        object->data = info.get();
        binding->certificateInfos.push_back(std::move(info));
        binding->certificates.push_back(std::move(object));
    }
    for (const auto& key : contents.keys) {
        auto info = std::make_unique<sc_pkcs15_prkey_info>();
        info->id.len = std::min(key.id.size(), sizeof info->id.value);
        std::memcpy(info->id.value, key.id.data(), info->id.len);
        // Every key reports the same modulus length, whatever the test gave.
        info->modulus_length = 2048;
        auto object = std::make_unique<sc_pkcs15_object>();
        object->type = TYPE_PRKEY_RSA;
        object->flags = CO_FLAG_PRIVATE;
        copyLabel(*object, key.label);
        object->data = info.get();
        binding->keyInfos.push_back(std::move(info));
        binding->keys.push_back(std::move(object));
    }
    return binding;
}

// Records a misuse, named after the calling function, for a handle unknown or already unbound. It
// answers null so the caller can return at once.
Binding* liveBinding(void* pkcs15Card, const char* call)
{
    auto found = bindings.find(pkcs15Card);
    if (found == bindings.end()) {
        misuse(std::string(call) + " on a binding not handed out");
        return nullptr;
    }
    return found->second.get();
}

} // namespace

// Takes the lock directly rather than through Call, so a reset is neither recorded as a call nor
// counted as running.
FAKE_EXPORT FakeOpenSCState* orvo_fake_opensc_reset()
{
    std::lock_guard guard(mutex);
    // Earlier objects are dropped without being freed: a test that leaked them has failed already.
    const auto forget = [](auto& table) {
        // Releasing instead of resetting keeps the objects allocated, so pointers an agent still
        // holds point at memory but are no longer recognised.
        for (auto& entry : table)
            static_cast<void>(entry.second.release());
        table.clear();
    };
    forget(contexts);
    // The entries are not owning pointers: the Reader objects stay with their contexts, which are
    // released just above.
    readers.clear();
    forget(cards);
    forget(bindings);
    certificates.clear();
    state = new FakeOpenSCState;
    return state;
}

FAKE_EXPORT const char* sc_get_version()
{
    Call call("sc_get_version");
    return state->version.c_str();
}

FAKE_EXPORT int sc_establish_context(void** context, const char* applicationName)
{
    Call call("sc_establish_context");
    // A null name is recorded as an empty string.
    state->lastApplicationName = applicationName ? applicationName : "";
    if (state->establishStatus)
        return state->establishStatus;
    // Answers success while leaving *context unwritten, for testing how the agent handles a
    // context that never arrives.
    if (state->contextMissing)
        return 0;
    auto made = std::make_unique<Context>();
    // Reader names and the number of readers are fixed here. A test changing its readers
    // afterwards affects only contexts established later.
    for (std::size_t i = 0; i < state->readers.size(); ++i) {
        auto reader = std::make_unique<Reader>();
        reader->context = made.get();
        reader->index = i;
        if (state->readers[i].name) {
            reader->name = *state->readers[i].name;
            reader->record.name = reader->name.data();
        }
        // The key is stable because the Reader lives on the heap and keeps its address when the
        // vector grows.
        readers.emplace(&reader->record, reader.get());
        made->readers.push_back(std::move(reader));
    }
    *context = made.get();
    contexts.emplace(made.get(), std::move(made));
    ++state->liveContexts;
    return 0;
}

FAKE_EXPORT int sc_release_context(void* context)
{
    Call call("sc_release_context");
    auto found = contexts.find(context);
    if (found == contexts.end())
        return misuse("sc_release_context on a context not handed out");
    // Each connected card of this context adds one misuse note, yet the release still goes ahead.
    for (const auto& [handle, card] : cards) {
        if (card->context == context)
            misuse("sc_release_context with a card still connected");
    }
    for (const auto& reader : found->second->readers)
        readers.erase(&reader->record);
    contexts.erase(found);
    --state->liveContexts;
    return 0;
}

FAKE_EXPORT int sc_ctx_detect_readers(void* context)
{
    Call call("sc_ctx_detect_readers");
    if (!contexts.count(context))
        return misuse("sc_ctx_detect_readers on a context not handed out");
    return 0;
}

FAKE_EXPORT unsigned sc_ctx_get_reader_count(void* context)
{
    Call call("sc_ctx_get_reader_count");
    auto found = contexts.find(context);
    if (found == contexts.end()) {
        misuse("sc_ctx_get_reader_count on a context not handed out");
        return 0;
    }
    return static_cast<unsigned>(found->second->readers.size());
}

FAKE_EXPORT void* sc_ctx_get_reader(void* context, unsigned index)
{
    Call call("sc_ctx_get_reader");
    auto found = contexts.find(context);
    if (found == contexts.end()) {
        misuse("sc_ctx_get_reader on a context not handed out");
        return nullptr;
    }
    // An index out of range is answered with null but is not counted as misuse.
    if (index >= found->second->readers.size())
        return nullptr;
    return &found->second->readers[index]->record;
}

FAKE_EXPORT int sc_detect_card_presence(void* reader)
{
    Call call("sc_detect_card_presence");
    auto found = readers.find(reader);
    if (found == readers.end())
        return misuse("sc_detect_card_presence on a reader not handed out");
    FakeCard* card = cardIn(found->second->index);
    // 0 for no card, 1 for a card with nothing to report, 3 when the test has set changed.
    if (!card)
        return 0;
    // Told once, as the library tells a change since the reader was last asked.
    const bool changed = card->changed;
    card->changed = false;
    return changed ? 3 : 1;
}

FAKE_EXPORT int sc_connect_card(void* reader, void** card)
{
    Call call("sc_connect_card");
    auto found = readers.find(reader);
    if (found == readers.end())
        return misuse("sc_connect_card on a reader not handed out");
    // A programmed connect status wins over a present card: it is answered even when the reader
    // holds one.
    if (state->connectStatus)
        return state->connectStatus;
    if (!cardIn(found->second->index))
        return SC_ERROR_CARD_NOT_PRESENT;
    auto made = std::make_unique<Card>();
    made->context = found->second->context;
    made->reader = found->second->index;
    *card = made.get();
    cards.emplace(made.get(), std::move(made));
    ++state->liveCards;
    return 0;
}

FAKE_EXPORT int sc_disconnect_card(void* card)
{
    Call call("sc_disconnect_card");
    if (!cards.count(card))
        return misuse("sc_disconnect_card on a card not handed out");
    // Disconnecting while bound is noted as misuse but still performed. The binding keeps the
    // stale card pointer until it is unbound.
    for (const auto& [handle, binding] : bindings) {
        if (binding->card == card)
            misuse("sc_disconnect_card while the card is still bound");
    }
    cards.erase(card);
    --state->liveCards;
    return 0;
}

FAKE_EXPORT int sc_logout(void* card)
{
    Call call("sc_logout");
    auto found = cards.find(card);
    if (found == cards.end())
        return misuse("sc_logout on a card not handed out");
    FakeCard* contents = cardIn(found->second->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    if (contents->logoutStatus)
        return contents->logoutStatus;
    // Clears the verified PIN, so a signature made afterwards fails with the security-status error
    // until a PIN is verified again.
    contents->verifiedPIN = -1;
    return 0;
}

// The second argument is accepted and ignored; any reset clears the verified PIN in the same way.
FAKE_EXPORT int sc_reset(void* card, int)
{
    Call call("sc_reset");
    auto found = cards.find(card);
    if (found == cards.end())
        return misuse("sc_reset on a card not handed out");
    FakeCard* contents = cardIn(found->second->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    if (contents->resetStatus)
        return contents->resetStatus;
    contents->verifiedPIN = -1;
    return 0;
}

#ifndef ORVO_FAKE_OPENSC_WITHOUT_BIND
FAKE_EXPORT int sc_pkcs15_bind(void* card, void* applicationID, void** pkcs15Card)
{
    Call call("sc_pkcs15_bind");
    auto found = cards.find(card);
    if (found == cards.end())
        return misuse("sc_pkcs15_bind on a card not handed out");
    // A non-null application identifier is noted but does not stop the bind.
    if (applicationID)
        misuse("sc_pkcs15_bind given an application identifier");
    if (state->bindStatus)
        return state->bindStatus;
    FakeCard* contents = cardIn(found->second->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    // Labels, identifiers and flags are copied now, whereas tries left, PIN values and DER
    // contents are read live from the card later.
    auto binding = bindingOf(card, found->second->reader, *contents);
    void* handle = &binding->record;
    *pkcs15Card = handle;
    bindings.emplace(handle, std::move(binding));
    ++state->liveBindings;
    return 0;
}
#endif

FAKE_EXPORT int sc_pkcs15_unbind(void* pkcs15Card)
{
    Call call("sc_pkcs15_unbind");
    if (!liveBinding(pkcs15Card, "sc_pkcs15_unbind"))
        return SC_ERROR_INVALID_ARGUMENTS;
    bindings.erase(pkcs15Card);
    --state->liveBindings;
    return 0;
}

FAKE_EXPORT int sc_pkcs15_get_objects(void* pkcs15Card, unsigned type, void** objects, std::size_t capacity)
{
    Call call("sc_pkcs15_get_objects");
    Binding* binding = liveBinding(pkcs15Card, "sc_pkcs15_get_objects");
    if (!binding)
        return SC_ERROR_INVALID_ARGUMENTS;
    if (state->objectsStatus)
        return state->objectsStatus;
    // A type outside these four yields zero objects, not an error.
    const auto* list = type == TYPE_AUTH_PIN                ? &binding->pins
        : type == TYPE_CERT_X509 || type == TYPE_CERT_CLASS ? &binding->certificates
        : type == TYPE_PRKEY_RSA                            ? &binding->keys
                                                            : nullptr;
    if (!list)
        return 0;
    // Writes at most capacity entries and answers how many. For example, with capacity 2 and three
    // PINs it fills two and answers 2.
    const std::size_t n = std::min(capacity, list->size());
    for (std::size_t i = 0; i < n; ++i)
        objects[i] = (*list)[i].get();
    return static_cast<int>(n);
}

// The card's tries left into the PIN object, as OpenSC's asks the card for them.
FAKE_EXPORT int sc_pkcs15_get_pin_info(void* pkcs15Card, void* pinObject)
{
    Call call("sc_pkcs15_get_pin_info");
    Binding* binding = liveBinding(pkcs15Card, "sc_pkcs15_get_pin_info");
    if (!binding)
        return SC_ERROR_INVALID_ARGUMENTS;
    // Matches by address, so an object of another binding of the same card is rejected as misuse.
    auto found = std::find_if(binding->pins.begin(), binding->pins.end(),
        [pinObject](const auto& object) { return object.get() == pinObject; });
    if (found == binding->pins.end())
        return misuse("sc_pkcs15_get_pin_info given an object that is no PIN of this binding");
    FakeCard* contents = cardIn(binding->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    const auto index = static_cast<std::size_t>(found - binding->pins.begin());
    // Updates the binding's copy of the information, which is the structure the agent reads
    // through the object's data pointer.
    static_cast<sc_pkcs15_auth_info*>((*found)->data)->tries_left = contents->pins.at(index).triesLeft;
    return 0;
}

FAKE_EXPORT int sc_pkcs15_verify_pin(void* pkcs15Card, void* pinObject, const unsigned char* pin, std::size_t length)
{
    Call call("sc_pkcs15_verify_pin");
    Binding* binding = liveBinding(pkcs15Card, "sc_pkcs15_verify_pin");
    if (!binding)
        return SC_ERROR_INVALID_ARGUMENTS;
    auto found = std::find_if(binding->pins.begin(), binding->pins.end(),
        [pinObject](const auto& object) { return object.get() == pinObject; });
    if (found == binding->pins.end())
        return misuse("sc_pkcs15_verify_pin given an object that is no PIN of this binding");
    const auto index = static_cast<std::size_t>(found - binding->pins.begin());
    FakeCard* contents = cardIn(binding->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    auto& target = contents->pins.at(index);
    // Recorded before the programmed status is checked, so a test can see the label and PIN even
    // when verification is forced to fail.
    state->lastPINLabel = target.label;
    state->lastPIN.assign(pin, pin + length);
    if (state->verifyStatus)
        return state->verifyStatus;
    // A blocked PIN is refused before the verified state is touched, so an earlier verification
    // survives the attempt.
    if (target.triesLeft <= 0)
        return SC_ERROR_AUTH_METHOD_BLOCKED;
    // A failed check ends whatever the card held as verified.
    contents->verifiedPIN = -1;
    // Compares bytes and length exactly. With "1234" stored, "12345" fails and takes tries from 3
    // to 2; once tries reach 0, every later attempt gets the blocked status.
    if (std::string(reinterpret_cast<const char*>(pin), length) != target.value) {
        --target.triesLeft;
        return SC_ERROR_PIN_CODE_INCORRECT;
    }
    // Success restores the full count of three, whatever the test set as the starting count.
    target.triesLeft = 3;
    contents->verifiedPIN = static_cast<int>(index);
    return 0;
}

FAKE_EXPORT void sc_pkcs15_pincache_clear(void* pkcs15Card)
{
    Call call("sc_pkcs15_pincache_clear");
    liveBinding(pkcs15Card, "sc_pkcs15_pincache_clear");
}

FAKE_EXPORT int sc_pkcs15_read_certificate(void* pkcs15Card, const void* info, int privateObject, void** certificate)
{
    Call call("sc_pkcs15_read_certificate");
    Binding* binding = liveBinding(pkcs15Card, "sc_pkcs15_read_certificate");
    if (!binding)
        return SC_ERROR_INVALID_ARGUMENTS;
    auto found = std::find_if(binding->certificateInfos.begin(), binding->certificateInfos.end(),
        [info](const auto& known) { return known.get() == info; });
    if (found == binding->certificateInfos.end())
        return misuse("sc_pkcs15_read_certificate given information of no certificate of this binding");
    state->lastPrivateObject = privateObject;
    if (state->readStatus)
        return state->readStatus;
    // Answers success with *certificate left unwritten and nothing counted as live.
    if (state->readWithoutCertificate)
        return 0;
    FakeCard* contents = cardIn(binding->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    const auto& der
        = contents->certificates.at(static_cast<std::size_t>(found - binding->certificateInfos.begin())).der;
    auto* read = static_cast<sc_pkcs15_cert*>(std::calloc(1, sizeof(sc_pkcs15_cert)));
    read->data.len = der.size();
    // Allocates at least one byte, so an empty DER still gets a non-null value with length 0.
    read->data.value = static_cast<u8*>(std::malloc(std::max<std::size_t>(der.size(), 1)));
    std::memcpy(read->data.value, der.data(), der.size());
    // The members before the DER value are filled too, so that reading the wrong one shows.
    read->extensions_len = 0x7777;
    read->key = read;
    certificates.insert(read);
    ++state->liveCertificates;
    *certificate = read;
    return 0;
}

// A null certificate is ignored and is not counted as misuse.
FAKE_EXPORT void sc_pkcs15_free_certificate(void* certificate)
{
    Call call("sc_pkcs15_free_certificate");
    if (!certificate)
        return;
    // Erasing first makes a second free of the same certificate a recorded misuse rather than a
    // double free.
    if (!certificates.erase(certificate)) {
        misuse("sc_pkcs15_free_certificate on a certificate not handed out");
        return;
    }
    auto* read = static_cast<sc_pkcs15_cert*>(certificate);
    std::free(read->data.value);
    std::free(read);
    --state->liveCertificates;
}

FAKE_EXPORT int sc_pkcs15_compute_signature(void* pkcs15Card, const void* keyObject, unsigned long flags,
    const unsigned char* in, std::size_t inLength, unsigned char* out, std::size_t outLength, void* mechanism)
{
    Call call("sc_pkcs15_compute_signature");
    Binding* binding = liveBinding(pkcs15Card, "sc_pkcs15_compute_signature");
    if (!binding)
        return SC_ERROR_INVALID_ARGUMENTS;
    auto found = std::find_if(binding->keys.begin(), binding->keys.end(),
        [keyObject](const auto& object) { return object.get() == keyObject; });
    if (found == binding->keys.end())
        return misuse("sc_pkcs15_compute_signature given an object that is no key of this binding");
    if (mechanism)
        misuse("sc_pkcs15_compute_signature given mechanism parameters");
    // Recorded before the programmed status, so the input is visible even when signing is forced
    // to fail.
    state->lastSignFlags = flags;
    state->lastSignInput.assign(in, in + inLength);
    state->lastSignKey = (*found)->label;
    if (state->signStatus)
        return state->signStatus;
    FakeCard* contents = cardIn(binding->reader);
    if (!contents)
        return SC_ERROR_CARD_NOT_PRESENT;
    // Any verified PIN index allows signing with any key of the card; the state does not tie a key
    // to a particular PIN.
    if (contents->verifiedPIN < 0)
        return SC_ERROR_SECURITY_STATUS_NOT_SATISFIED;
    // The output must hold at least as many bytes as the input, because the signature is exactly
    // as long as the input.
    if (outLength < inLength)
        return SC_ERROR_BUFFER_TOO_SMALL;
    // The signature is the input reversed: bytes 01 02 03 come back as 03 02 01, and the call
    // answers 3.
    std::reverse_copy(in, in + inLength, out);
    return static_cast<int>(inLength);
}
