// Handlers the dispatcher refuses as it compiles, one planted per case (`PLANTED_<case>`), beside
// one of every shape it takes (the clean case, which compiles). Compiled by PlantedHandler.cmake,
// never linked.
#include "server/common/EntryPoint.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvo::planted
{

using Body = std::optional<std::string>;

// What a body is read into, decoded.
struct Login {
    std::string pin;
    bool silent = false;
};
Login readRequest(std::type_identity<Login>, Body&& body)
{
    return { body.value_or(""), false };
}

// A read that hands the body on as it came: its handler would decode it on the main thread.
struct Passed {
    Body body;
};
Passed readRequest(std::type_identity<Passed>, Body&& body)
{
    return { std::move(body) };
}

struct Handlers {
    int read(Login login, int fixed, SigningRequester requester)
    {
        return int(login.pin.size()) + fixed + requester.trusted;
    }
    QCoro::Task<int> later(Login login, SigningRequester) { co_return int(login.pin.size()); }
    int fixedOnly(int fixed) const { return fixed; }
    static int requesterOnly(SigningRequester requester) { return requester.trusted; }
    int swapped(SigningRequester requester, Login login) { return int(login.pin.size()) + requester.trusted; }
    int passed(Passed passed) { return int(passed.body.value_or("").size()); }
    int body(Body body) { return int(body.value_or("").size()); }
};

template <auto method, auto... fixed> QCoro::Task<int> dispatch(Handlers& handlers)
{
    return dispatchEntry<method, fixed...>(&handlers, Body("{}"), SigningRequester::untrusted("https://a.example"), 2);
}

void plant(Handlers& handlers)
{
#if defined(PLANTED_WRONG_ORDER)
    (void)dispatch<&Handlers::swapped>(handlers);
#elif defined(PLANTED_PASSED_THROUGH)
    (void)dispatch<&Handlers::passed>(handlers);
#elif defined(PLANTED_BODY)
    (void)dispatch<&Handlers::body>(handlers);
#else
    (void)dispatch<&Handlers::read, 1>(handlers);
    (void)dispatch<&Handlers::later>(handlers);
    (void)dispatch<&Handlers::fixedOnly, 3>(handlers);
    (void)dispatch<&Handlers::requesterOnly>(handlers);
#endif
}

} // namespace orvo::planted
