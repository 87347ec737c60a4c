// Depth check ahead of the JSON reader, and a value builder that counts what it builds.
#include "messaging/JsonReader.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace vlpt {

namespace {

// Objects up to this size are checked for a repeated name pair by pair, larger ones by sorting.
constexpr std::size_t kPairwiseNameCheck = 8;

template <typename Object>
void RequireUniqueNames(const Object& object)
{
    const std::size_t count = object.size();
    if (count < 2)
        return;
    if (count <= kPairwiseNameCheck) {
        for (auto first = object.begin(); first != object.end(); ++first) {
            for (auto second = std::next(first); second != object.end(); ++second) {
                if (first->first == second->first)
                    throw EJsonDuplicateName();
            }
        }
        return;
    }
    std::vector<std::string_view> names;
    names.reserve(count);
    for (const auto& member : object)
        names.emplace_back(member.first);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
        throw EJsonDuplicateName();
}

// Builds the values the reader reports, as nlohmann's own builder does, but counts them, refuses
// repeated names, and appends ordered members without searching the earlier ones. The reader
// itself does not recurse; the stack holds the open objects and arrays.
template <typename Json>
class TValueBuilder final : public nlohmann::json_sax<Json> {
public:
    using TBase = nlohmann::json_sax<Json>;
    using TObject = typename Json::object_t;
    using TArray = typename Json::array_t;
    static constexpr bool kOrdered = std::is_same_v<Json, nlohmann::ordered_json>;

    TValueBuilder(Json& root, std::uint64_t maxValues) : m_root(root), m_maxValues(maxValues) {}

    bool null() override { return Scalar(Json(nullptr)); }
    bool boolean(bool value) override { return Scalar(Json(value)); }
    bool number_integer(typename TBase::number_integer_t value) override { return Scalar(Json(value)); }
    bool number_unsigned(typename TBase::number_unsigned_t value) override { return Scalar(Json(value)); }
    bool number_float(typename TBase::number_float_t value, const typename TBase::string_t&) override
    {
        return Scalar(Json(value));
    }
    bool string(typename TBase::string_t& value) override { return Scalar(Json(std::move(value))); }
    bool binary(typename TBase::binary_t& value) override { return Scalar(Json(std::move(value))); }

    bool start_object(std::size_t) override
    {
        m_open.push_back(Add(Json(nlohmann::detail::value_t::object)));
        return true;
    }
    bool key(typename TBase::string_t& name) override
    {
        TObject& object = m_open.back()->template get_ref<TObject&>();
        if constexpr (kOrdered) {
            object.emplace_back(std::move(name), Json());
            m_member = &object.back().second;
        } else {
            const auto [member, inserted] = object.emplace(std::move(name), Json());
            if (!inserted)
                throw EJsonDuplicateName();
            m_member = &member->second;
        }
        return true;
    }
    bool end_object() override
    {
        if constexpr (kOrdered)
            RequireUniqueNames(m_open.back()->template get_ref<const TObject&>());
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        m_open.push_back(Add(Json(nlohmann::detail::value_t::array)));
        return true;
    }
    bool end_array() override
    {
        m_open.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        if (const auto* syntax = dynamic_cast<const nlohmann::detail::parse_error*>(&error))
            throw *syntax;
        if (const auto* range = dynamic_cast<const nlohmann::detail::out_of_range*>(&error))
            throw *range;
        throw std::runtime_error(error.what());
    }

private:
    bool Scalar(Json value)
    {
        Add(std::move(value));
        return true;
    }

    // Places `value` where the reader is (the root, the array's end or the member just named)
    // and returns where it now lives. Parents do not grow while a child is open, so the
    // addresses on the stack stay valid.
    Json* Add(Json value)
    {
        if (++m_values > m_maxValues)
            throw EJsonTooManyValues();
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_open.back();
        if (parent.is_array()) {
            TArray& array = parent.template get_ref<TArray&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    Json& m_root;
    std::uint64_t m_maxValues = 0;
    std::uint64_t m_values = 0;
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
};

} // namespace

bool JsonDepthWithin(std::string_view text, std::uint64_t maxDepth)
{
    std::uint64_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

template <typename Json>
Json ParseJson(std::string_view text, std::uint64_t maxDepth, std::uint64_t maxValues)
{
    if (!JsonDepthWithin(text, maxDepth))
        throw EJsonTooDeep();
    Json root;
    TValueBuilder<Json> builder(root, maxValues);
    Json::sax_parse(text, &builder);
    return root;
}

template nlohmann::json ParseJson<nlohmann::json>(std::string_view, std::uint64_t, std::uint64_t);
template nlohmann::ordered_json ParseJson<nlohmann::ordered_json>(std::string_view, std::uint64_t, std::uint64_t);

} // namespace vlpt
