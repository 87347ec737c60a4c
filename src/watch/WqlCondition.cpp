// WQL conditions: a recursive-descent parser into a small tree, and its evaluation per object.
#include "watch/WqlCondition.h"

#include "shell/Text.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vlpt {

namespace {

// Turns a WQL condition into a tree of nodes once, then tests that tree against query objects. The
// parser looks one token ahead: Next() cuts the text into tokens, and the Parse methods each
// handle one level of precedence, leaving m_token on the first token they did not use. Matches
// walks the tree through Evaluate, which fetches the named property and passes patterns to
// LikeMatch and other comparisons to Compare. A malformed text throws EWmiQuery during
// construction, an unknown property only when an object is tested.
bool EqualNoCase(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

[[noreturn]] void Fail()
{
    throw EWmiQuery("Invalid query");
}

// LIKE with % (any run), _ (one character) and [set] / [^set] / [a-z], without regard to case.
bool LikeMatch(const std::string& text, std::size_t t, const std::string& pattern, std::size_t p)
{
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '%') {
            // Tries each possible end of the run, including an empty run and the whole rest, hence
            // <=. For "PDF" against "p%f", k = 1 fails on 'D' and k = 2 matches the final 'F'.
            for (std::size_t k = t; k <= text.size(); ++k)
                if (LikeMatch(text, k, pattern, p + 1))
                    return true;
            return false;
        }
        // Checked after '%', which may match nothing at the end of the text; the other pattern
        // elements each need a character.
        if (t >= text.size())
            return false;
        if (c == '_') {
            ++t;
            ++p;
            continue;
        }
        if (c == '[') {
            const std::size_t close = pattern.find(']', p + 1);
            // A '[' with no closing bracket falls through and is compared as an ordinary
            // character.
            if (close != std::string::npos) {
                std::size_t q = p + 1;
                const bool negate = q < close && pattern[q] == '^';
                if (negate)
                    ++q;
                bool member = false;
                const char ch = AsciiLower(text[t]);
                for (; q < close; ++q) {
                    // A '-' forms a range only with a character on both sides inside the brackets,
                    // so in "[a-]" it is a plain member. For "[a-c]x" and "Bx", 'b' lies between
                    // 'a' and 'c', and matching goes on at 'x'.
                    if (q + 2 < close && pattern[q + 1] == '-') {
                        member = member || (ch >= AsciiLower(pattern[q]) && ch <= AsciiLower(pattern[q + 2]));
                        q += 2;
                    } else {
                        member = member || ch == AsciiLower(pattern[q]);
                    }
                }
                // Fails for a non-member of a plain set and for a member of a negated one. So "[]"
                // matches no character and "[^]" matches any one.
                if (member == negate)
                    return false;
                ++t;
                p = close + 1;
                continue;
            }
        }
        if (AsciiLower(text[t]) != AsciiLower(c))
            return false;
        ++t;
        ++p;
    }
    // The pattern must cover the whole text; finding a part of it takes '%' on both sides.
    return t == text.size();
}

enum class TTokenKind { End, Identifier, String, Number, Operator, LeftParen, RightParen };

struct TToken {
    TTokenKind Kind = TTokenKind::End;
    std::string Text;
};

// The kind decides how NULL and Boolean comparisons go; integers and texts are compared by
// LiteralText alone.
enum class TLiteralKind { Text, Number, True, False, Null };

} // namespace

// Or and And own two children, Not owns only Left, and the other kinds are leaves that name a
// property. For TRUE, FALSE and NULL, LiteralText keeps the word as it was written.
struct TWqlCondition::TNode {
    enum class TKind { Or, And, Not, IsNull, Compare, Like };
    TKind Kind = TKind::Compare;
    std::unique_ptr<TNode> Left;
    std::unique_ptr<TNode> Right; // Or, And
    std::string Property;         // IsNull, Compare, Like
    bool Negate = false;          // IsNull: IS NOT NULL
    std::string Operator;         // Compare
    TLiteralKind Literal = TLiteralKind::Text;
    std::string LiteralText;

    bool Evaluate(const TWmiObject& object) const;

private:
    bool Compare(const TWmiValue& value) const;
};

namespace {

using TNode = TWqlCondition::TNode;

// Recursive descent, used for one text: the constructor loads the first token and Parse consumes
// the rest. Each step expects m_token to be the next unread token already.
class TWqlParser {
public:
    explicit TWqlParser(const std::string& condition) : m_text(condition) { Next(); }

    std::unique_ptr<TNode> Parse()
    {
        auto root = ParseOr();
        // Whatever is left after a full expression is an error, as in "A = 1 B = 2".
        if (m_token.Kind != TTokenKind::End)
            Fail();
        return root;
    }

private:
    bool IsKeyword(const char* word) const
    {
        // Keywords are ordinary identifiers recognised by position, so a quoted 'or' is never
        // taken for one.
        return m_token.Kind == TTokenKind::Identifier && EqualNoCase(m_token.Text, word);
    }

    void Next()
    {
        while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
            ++m_pos;
        // The default token is End, so running out of text, also after trailing spaces, needs no
        // further step.
        m_token = {};
        if (m_pos >= m_text.size())
            return;
        const char c = m_text[m_pos];
        if (c == '\'' || c == '"') {
            std::string value;
            ++m_pos;
            for (;;) {
                if (m_pos >= m_text.size())
                    Fail();
                char ch = m_text[m_pos++];
                // A backslash takes the next character as it is, so 'a\'b' yields a'b. It is
                // dropped here and LikeMatch never sees it: '\%' is still a wildcard, while '[%]'
                // matches a percent sign.
                if (ch == '\\') {
                    if (m_pos >= m_text.size())
                        Fail();
                    ch = m_text[m_pos++];
                } else if (ch == c) {
                    break;
                }
                value += ch;
            }
            m_token = {TTokenKind::String, value};
        } else if (std::isdigit(static_cast<unsigned char>(c))
            || (c == '-' && m_pos + 1 < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos + 1])))) {
            // Starts one past the first character, which is a digit or an accepted minus sign.
            // Only whole numbers exist: "1.5" gives the number 1, and then the '.' fails.
            std::size_t end = m_pos + 1;
            while (end < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[end])))
                ++end;
            m_token = {TTokenKind::Number, m_text.substr(m_pos, end - m_pos)};
            m_pos = end;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t end = m_pos;
            while (end < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[end])) || m_text[end] == '_'))
                ++end;
            m_token = {TTokenKind::Identifier, m_text.substr(m_pos, end - m_pos)};
            m_pos = end;
        } else if (c == '(' || c == ')') {
            m_token = {c == '(' ? TTokenKind::LeftParen : TTokenKind::RightParen, std::string(1, c)};
            ++m_pos;
        } else {
            // The two-character operators must come first, or "<=" would be read as "<" followed
            // by "=".
            for (const char* op : {"<>", "!=", "<=", ">=", "=", "<", ">"}) {
                const std::size_t n = std::strlen(op);
                if (m_text.compare(m_pos, n, op) == 0) {
                    m_token = {TTokenKind::Operator, op};
                    m_pos += n;
                    return;
                }
            }
            Fail();
        }
    }

    static std::unique_ptr<TNode> Join(TNode::TKind kind, std::unique_ptr<TNode> left, std::unique_ptr<TNode> right)
    {
        auto node = std::make_unique<TNode>();
        node->Kind = kind;
        node->Left = std::move(left);
        node->Right = std::move(right);
        return node;
    }

    // OR binds loosest: "a OR b AND c" becomes Or(a, And(b, c)). Repeated operators group to the
    // left.
    std::unique_ptr<TNode> ParseOr()
    {
        auto result = ParseAnd();
        while (IsKeyword("OR")) {
            Next();
            result = Join(TNode::TKind::Or, std::move(result), ParseAnd());
        }
        return result;
    }

    std::unique_ptr<TNode> ParseAnd()
    {
        auto result = ParseNot();
        while (IsKeyword("AND")) {
            Next();
            result = Join(TNode::TKind::And, std::move(result), ParseNot());
        }
        return result;
    }

    std::unique_ptr<TNode> ParseNot()
    {
        if (IsKeyword("NOT")) {
            Next();
            // Recursing into ParseNot rather than ParseOr makes NOT cover just the next comparison
            // or group: "NOT a AND b" means (NOT a) AND b. It also allows NOT NOT.
            return Join(TNode::TKind::Not, ParseNot(), nullptr);
        }
        if (m_token.Kind == TTokenKind::LeftParen) {
            Next();
            auto result = ParseOr();
            if (m_token.Kind != TTokenKind::RightParen)
                Fail();
            Next();
            return result;
        }
        return ParseComparison();
    }

    std::unique_ptr<TNode> ParseComparison()
    {
        if (m_token.Kind != TTokenKind::Identifier)
            Fail();
        auto node = std::make_unique<TNode>();
        node->Property = m_token.Text;
        Next();
        if (IsKeyword("IS")) {
            Next();
            if (IsKeyword("NOT")) {
                node->Negate = true;
                Next();
            }
            if (!IsKeyword("NULL"))
                Fail();
            Next();
            node->Kind = TNode::TKind::IsNull;
            return node;
        }
        if (IsKeyword("LIKE")) {
            node->Kind = TNode::TKind::Like;
        } else if (m_token.Kind == TTokenKind::Operator) {
            node->Kind = TNode::TKind::Compare;
            node->Operator = m_token.Text;
        } else {
            Fail();
        }
        Next();
        // The text is taken before the token's kind is checked; a token that is no literal, or the
        // end of the text, fails below.
        node->LiteralText = m_token.Text;
        if (m_token.Kind == TTokenKind::String)
            node->Literal = TLiteralKind::Text;
        else if (m_token.Kind == TTokenKind::Number)
            node->Literal = TLiteralKind::Number;
        else if (IsKeyword("TRUE"))
            node->Literal = TLiteralKind::True;
        else if (IsKeyword("FALSE"))
            node->Literal = TLiteralKind::False;
        else if (IsKeyword("NULL"))
            node->Literal = TLiteralKind::Null;
        else
            Fail();
        Next();
        return node;
    }

    // A reference, not a copy: the condition text must outlive the parser. The tree holds its own
    // strings and does not depend on it.
    const std::string& m_text;
    std::size_t m_pos = 0;
    TToken m_token;
};

} // namespace

bool TWqlCondition::TNode::Evaluate(const TWmiObject& object) const
{
    switch (Kind) {
    case TKind::Or: {
        // Both sides are evaluated before they are combined, here and for And, so an unknown
        // property on the right throws even when the left already decides the result.
        const bool left = Left->Evaluate(object);
        const bool right = Right->Evaluate(object);
        return left || right;
    }
    case TKind::And: {
        const bool left = Left->Evaluate(object);
        const bool right = Right->Evaluate(object);
        return left && right;
    }
    case TKind::Not:
        return !Left->Evaluate(object);
    default:
        break;
    }
    const TWmiValue* value = FindWmiProperty(object, Property);
    if (!value)
        Fail();
    if (Kind == TKind::IsNull)
        return value->IsNull() != Negate;
    // Only equality and inequality mean anything against NULL: "= NULL" acts like IS NULL, "<>
    // NULL" like IS NOT NULL, and the ordering operators and LIKE give false.
    if (Literal == TLiteralKind::Null) {
        if (Kind == TKind::Like)
            return false;
        return Operator == "=" ? value->IsNull() : (Operator == "<>" || Operator == "!=") ? !value->IsNull() : false;
    }
    // A null value satisfies no comparison, not even "<>". The result is plain false rather than
    // unknown, so for a null A, "A = 'x'" is false and "NOT A = 'x'" is true.
    if (value->IsNull() || value->Kind() == TWmiValue::TKind::Array)
        return false;
    // Integers and Booleans are matched by their row text, so 12 satisfies LIKE '1%' and true
    // satisfies LIKE 't%'.
    if (Kind == TKind::Like)
        return LikeMatch(value->ToText(), 0, LiteralText, 0);
    return Compare(*value);
}

// Reduces value and literal to an order that is negative, zero or positive, then applies the
// operator to it. Expects a value that is neither null nor an array, which Evaluate has ruled out.
// A literal that does not fit the value's type gives false for every operator, "<>" included.
bool TWqlCondition::TNode::Compare(const TWmiValue& value) const
{
    int order = 0;
    if (value.Kind() == TWmiValue::TKind::Boolean) {
        bool flag = false;
        if (Literal == TLiteralKind::True)
            flag = true;
        else if (Literal == TLiteralKind::False)
            flag = false;
        else if (Literal == TLiteralKind::Number)
            flag = LiteralText != "0";
        else
            return false;
        // False sorts before true: false against TRUE gives 0 - 1 = -1, so "<" holds.
        order = static_cast<int>(value.AsBoolean()) - static_cast<int>(flag);
    } else if (value.Kind() == TWmiValue::TKind::Integer) {
        char* end = nullptr;
        const long long number = std::strtoll(LiteralText.c_str(), &end, 10);
        // The whole literal must be a number: a quoted '12' works, '12a' does not. The empty text
        // needs its own test, since strtoll would stop at its end and give 0.
        if (LiteralText.empty() || *end != '\0')
            return false;
        order = value.AsInteger() < number ? -1 : value.AsInteger() > number ? 1 : 0;
    } else {
        // Texts compare by character even when the literal is a number, so the text "10" sorts
        // before 9.
        order = strcasecmp(value.AsText().c_str(), LiteralText.c_str());
    }
    if (Operator == "=")
        return order == 0;
    if (Operator == "<>" || Operator == "!=")
        return order != 0;
    if (Operator == "<")
        return order < 0;
    if (Operator == ">")
        return order > 0;
    if (Operator == "<=")
        return order <= 0;
    // What remains is ">=", the last operator that Next() can produce.
    return order >= 0;
}

TWqlCondition::TWqlCondition(const std::string& text)
{
    // Only an empty text leaves m_root null; a text of spaces goes to the parser and fails for
    // want of a property name.
    if (!text.empty())
        m_root = TWqlParser(text).Parse();
}

// These are defined here because TNode is complete only in this file, and destroying a tree needs
// its full type.
TWqlCondition::~TWqlCondition() = default;
TWqlCondition::TWqlCondition(TWqlCondition&&) noexcept = default;
TWqlCondition& TWqlCondition::operator=(TWqlCondition&&) noexcept = default;

bool TWqlCondition::Matches(const TWmiObject& object) const
{
    // No tree means no condition, so every object matches.
    return !m_root || m_root->Evaluate(object);
}

// Parses the text on each call; to test many objects, keep one TWqlCondition and call Matches.
bool WqlMatches(const std::string& condition, const TWmiObject& object)
{
    return TWqlCondition(condition).Matches(object);
}

} // namespace vlpt
