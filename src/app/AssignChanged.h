// The setters of view models and states: a field takes a value, and the change is announced only
// when there was one.
#pragma once

#include <utility>

namespace orvo
{

// Gives `field` the value and says whether it differed, so that a setter handed the value it holds
// announces nothing.
template <typename Field, typename Value> bool assignChanged(Field& field, Value&& value)
{
    if (field == value)
        return false;
    field = std::forward<Value>(value);
    return true;
}

} // namespace orvo
