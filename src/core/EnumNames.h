// Fixed texts of an enum's values written as a table (one row a value) instead of a switch.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orvo
{

template <typename Enum> struct EnumName {
    Enum value;
    std::string_view name;
};

// True when the table names the values of an enum counted from 0 each once, in order, up to last.
template <typename Enum, std::size_t N>
constexpr bool namesEachUpTo(const std::array<EnumName<Enum>, N>& table, Enum last)
{
    for (std::size_t i = 0; i < N; ++i)
        if (table[i].value != static_cast<Enum>(i))
            return false;
    return N == static_cast<std::size_t>(last) + 1;
}

// True when the table names every value of all once, and nothing else.
template <typename Enum, std::size_t N, std::size_t M>
constexpr bool namesEachOf(const std::array<EnumName<Enum>, N>& table, const std::array<Enum, M>& all)
{
    if (N != M)
        return false;
    for (Enum value : all) {
        std::size_t rows = 0;
        for (const EnumName<Enum>& row : table)
            rows += row.value == value ? 1 : 0;
        if (rows != 1)
            return false;
    }
    return true;
}

// A table gives up the warning a switch has for a value it forgets; these builders give it back:
// `enumNames<Colour>(Colour::blue, { { Colour::red, "red" }, ... })` does not compile unless the rows
// name every value from the first to blue in order, and the form with a list of all the values
// unless they name each of them once.
template <typename Enum, std::size_t N>
consteval std::array<EnumName<Enum>, N> enumNames(Enum last, EnumName<Enum> (&&rows)[N])
{
    const std::array<EnumName<Enum>, N> table = std::to_array(rows);
    if (!namesEachUpTo(table, last))
        throw "the rows must name each value of the enum from the first to the last, in order";
    return table;
}

template <typename Enum, std::size_t N, std::size_t M>
consteval std::array<EnumName<Enum>, N> enumNames(const std::array<Enum, M>& all, EnumName<Enum> (&&rows)[N])
{
    const std::array<EnumName<Enum>, N> table = std::to_array(rows);
    if (!namesEachOf(table, all))
        throw "the rows must name each value of the list once";
    return table;
}

// The text of value, or fallback for a value the table does not name (a number cast into the enum).
template <typename Enum, std::size_t N>
constexpr std::string_view nameIn(const std::array<EnumName<Enum>, N>& table, Enum value, std::string_view fallback)
{
    for (const EnumName<Enum>& row : table)
        if (row.value == value)
            return row.name;
    return fallback;
}

} // namespace orvo
