// What a call threw, as text, for tests that compare error messages.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <type_traits>

namespace orvo::test
{

// The what() of the exception `call` threw; empty when it returned. An exception that is not an
// `Expected` reads "not the expected kind of error: " and its text, so that the comparison fails.
template <typename Expected = std::exception> std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        if constexpr (!std::is_same_v<Expected, std::exception>) {
            if (dynamic_cast<const Expected*>(&error) == nullptr)
                return std::string("not the expected kind of error: ") + error.what();
        }
        return error.what();
    }
    return {};
}

} // namespace orvo::test
