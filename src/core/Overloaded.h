// One visitor of a std::variant out of a lambda per alternative.
#pragma once

namespace orvo
{

template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

} // namespace orvo
