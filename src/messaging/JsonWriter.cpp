// The wire layout writer over nlohmann values.
#include "messaging/JsonWriter.h"

#include <memory>

namespace vlpt {

namespace {

// One serializer per message: it writes straight into the output, and the scalars and names of a
// message do not each make a serializer, an output adapter and a string of their own.
class TLayoutWriter {
public:
    explicit TLayoutWriter(std::string& out)
        : m_out(out)
        , m_serializer(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out), ' ',
                       nlohmann::detail::error_handler_t::replace)
    {
    }

    void Write(const TJson& value)
    {
        if (value.is_object()) {
            if (value.empty()) {
                m_out += "{}";
                return;
            }
            m_out += "{ ";
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first)
                    m_out += ", ";
                first = false;
                Member(member.key());
                Write(member.value());
            }
            m_out += " }";
        } else if (value.is_array()) {
            m_out += '[';
            bool first = true;
            for (const TJson& element : value) {
                if (!first)
                    m_out += ", ";
                first = false;
                Write(element);
            }
            m_out += ']';
        } else {
            m_serializer.dump(value, false, false, 0);
        }
    }

    // `name` escaped as a string is, and the separator after it.
    void Member(std::string_view name)
    {
        String(name);
        m_out += " : ";
    }

    // One value reused for every name and short string.
    void String(std::string_view text)
    {
        m_text.get_ref<std::string&>().assign(text);
        m_serializer.dump(m_text, false, false, 0);
    }

private:
    std::string& m_out;
    nlohmann::detail::serializer<TJson> m_serializer;
    TJson m_text = std::string();
};

} // namespace

void WriteJson(const TJson& value, std::string& out)
{
    TLayoutWriter(out).Write(value);
}

std::string WriteEnvelope(std::string_view id, std::string_view type, std::string_view name, const TJson& value)
{
    std::string out = "{ ";
    TLayoutWriter writer(out);
    writer.Member("id");
    writer.String(id);
    out += ", ";
    writer.Member("type");
    writer.String(type);
    out += ", ";
    writer.Member(name);
    writer.Write(value);
    out += " }";
    return out;
}

std::string WriteJson(const TJson& value)
{
    std::string out;
    WriteJson(value, out);
    return out;
}

} // namespace vlpt
