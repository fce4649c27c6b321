// One visitor of a std::variant out of a lambda per alternative.
#pragma once

namespace orvo
{

template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
// Written out for clang 14 (the lint), which does not deduce an aggregate's arguments.
template <class... Visitors> Overloaded(Visitors...) -> Overloaded<Visitors...>;

} // namespace orvo
