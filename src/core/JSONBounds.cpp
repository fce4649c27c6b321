#include "core/JSONBounds.h"

#include "core/JSONInPlace.h"

#include <string>
#include <utility>
#include <vector>

namespace orvo
{

namespace
{

using JSON = nlohmann::json;

// Counts the values and the nesting the reader meets; false, with the bound named, once one is
// passed, which stops the reader there.
class BoundCount
{
public:
    explicit BoundCount(const JSONBounds& bounds)
        : bounds_(bounds)
    {
    }

    bool value()
    {
        if (++values_ <= bounds_.values)
            return true;
        return pass(JSONBound::values);
    }
    bool open()
    {
        if (!value())
            return false;
        if (++depth_ <= bounds_.depth)
            return true;
        return pass(JSONBound::depth);
    }
    void close() { --depth_; }
    std::optional<JSONBound> passed() const { return passedAny_ ? std::optional(passed_) : std::nullopt; }

private:
    bool pass(JSONBound bound)
    {
        passedAny_ = true;
        passed_ = bound;
        return false;
    }

    JSONBounds bounds_;
    std::size_t values_ = 0;
    std::size_t depth_ = 0;
    // Kept apart rather than as an optional, which GCC 12 takes for uninitialised once inlined.
    bool passedAny_ = false;
    JSONBound passed_ = JSONBound::values;
};

// The reader's events counted, nothing built.
class CountingReader
{
public:
    explicit CountingReader(const JSONBounds& bounds)
        : count_(bounds)
    {
    }

    bool null() { return count_.value(); }
    bool boolean(bool) { return count_.value(); }
    bool number_integer(JSON::number_integer_t) { return count_.value(); }
    bool number_unsigned(JSON::number_unsigned_t) { return count_.value(); }
    bool number_float(JSON::number_float_t, const JSON::string_t&) { return count_.value(); }
    bool string(JSON::string_t&) { return count_.value(); }
    bool binary(JSON::binary_t&) { return count_.value(); }
    bool start_object(std::size_t) { return count_.open(); }
    bool key(JSON::string_t&) { return true; }
    bool end_object()
    {
        count_.close();
        return true;
    }
    bool start_array(std::size_t) { return count_.open(); }
    bool end_array()
    {
        count_.close();
        return true;
    }
    template <typename Exception> bool parse_error(std::size_t, const std::string&, const Exception&) { return false; }

    std::optional<JSONBound> passed() const { return count_.passed(); }

private:
    BoundCount count_;
};

// The tree, built as the reader's events come (as the library's own reader builds it) while the
// count allows.
class BoundedTree
{
public:
    BoundedTree(JSON& root, const JSONBounds& bounds, bool throwing)
        : root_(root)
        , count_(bounds)
        , throwing_(throwing)
    {
    }

    bool null() { return count_.value() && put(nullptr); }
    bool boolean(bool value) { return count_.value() && put(value); }
    bool number_integer(JSON::number_integer_t value) { return count_.value() && put(value); }
    bool number_unsigned(JSON::number_unsigned_t value) { return count_.value() && put(value); }
    bool number_float(JSON::number_float_t value, const JSON::string_t&) { return count_.value() && put(value); }
    bool string(JSON::string_t& value) { return count_.value() && put(std::move(value)); }
    bool binary(JSON::binary_t& value) { return count_.value() && put(JSON::binary(std::move(value))); }
    bool start_object(std::size_t)
    {
        if (!count_.open())
            return false;
        open_.push_back(place(JSON::value_t::object));
        return true;
    }
    bool key(JSON::string_t& name)
    {
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() { return end(); }
    bool start_array(std::size_t)
    {
        if (!count_.open())
            return false;
        open_.push_back(place(JSON::value_t::array));
        return true;
    }
    bool end_array() { return end(); }
    template <typename Exception> bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        if (throwing_)
            throw error;
        return false;
    }

    std::optional<JSONBound> passed() const { return count_.passed(); }

private:
    template <typename Value> bool put(Value&& value)
    {
        place(std::forward<Value>(value));
        return true;
    }
    // Where the value goes: the root, the end of the open array, or the member just named.
    template <typename Value> JSON* place(Value&& value)
    {
        if (open_.empty()) {
            root_ = JSON(std::forward<Value>(value));
            return &root_;
        }
        JSON& container = *open_.back();
        if (container.is_array()) {
            auto& items = container.get_ref<JSON::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *member_ = JSON(std::forward<Value>(value));
        return member_;
    }
    bool end()
    {
        count_.close();
        open_.pop_back();
        return true;
    }

    JSON& root_;
    BoundCount count_;
    bool throwing_;
    std::vector<JSON*> open_;
    JSON* member_ = nullptr;
};

} // namespace

std::optional<JSONBound> passedJSONBound(std::string_view text, const JSONBounds& bounds)
{
    // The values a long string stands for are one each: its stand-in is read, not its megabytes.
    const std::optional<ElidedJSON> elided = elideLongJSONStrings(text, {}, LongStrings::any);
    std::string_view read = elided ? std::string_view(elided->text) : text;
    // A long string that never ends is counted up to its quote: the lexer would copy it whole
    // (twice over, as it grows) only to fail at its end, where no value is counted.
    if (!elided && text.size() >= longJSONString)
        if (const auto open = unterminatedStringAt(text))
            read = text.substr(0, *open + 1);
    CountingReader counting(bounds);
    JSON::sax_parse(read.begin(), read.end(), &counting);
    return counting.passed();
}

nlohmann::json parseJSONWithinBounds(
    std::string_view text, bool throwing, std::optional<JSONBound>* passed, const JSONBounds& bounds)
{
    JSON root;
    BoundedTree tree(root, bounds, throwing);
    const bool read = JSON::sax_parse(text.begin(), text.end(), &tree);
    if (passed)
        *passed = tree.passed();
    if (tree.passed() && throwing)
        throw JSONBoundError(*tree.passed());
    if (!read)
        return JSON(JSON::value_t::discarded);
    return root;
}

} // namespace orvo
