// The class of a pointer to a member function (void for anything else), for the tables whose
// rows name the method that serves them.
#pragma once

namespace orvo
{

template <typename Method> struct ClassOf {
    using type = void;
};
template <typename Result, typename Object, typename... Arguments> struct ClassOf<Result (Object::*)(Arguments...)> {
    using type = Object;
};
template <typename Result, typename Object, typename... Arguments>
struct ClassOf<Result (Object::*)(Arguments...) const> {
    using type = Object;
};

} // namespace orvo
