// TWqlCondition: a WQL condition, parsed once and tested against each object of a query.
#pragma once

#include "watch/WmiValue.h"

#include <memory>
#include <string>

namespace vlpt {

// Comparisons (=, <>, !=, <, >, <=, >=, LIKE, IS [NOT] NULL) of a property with a quoted text
// (backslash escapes), a number or TRUE/FALSE/NULL, joined by AND, OR, NOT and parentheses. Texts
// compare without regard to letter case, as WQL does. Immutable once made: any thread.
class TWqlCondition {
public:
    // The empty text makes the condition that every object satisfies. Throws
    // EWmiQuery("Invalid query") for a text that does not parse.
    explicit TWqlCondition(const std::string& text = {});
    ~TWqlCondition();
    TWqlCondition(TWqlCondition&&) noexcept;
    TWqlCondition& operator=(TWqlCondition&&) noexcept;

    bool Empty() const { return m_root == nullptr; }
    // Whether `object` satisfies the condition. Every property named is looked up (no short cut),
    // so a property the object lacks throws EWmiQuery("Invalid query") whatever the other terms give.
    bool Matches(const TWmiObject& object) const;

    struct TNode;

private:
    std::unique_ptr<TNode> m_root;
};

// TWqlCondition(condition).Matches(object): throws EWmiQuery("Invalid query") for a condition
// that does not parse or names a property the object lacks.
bool WqlMatches(const std::string& condition, const TWmiObject& object);

} // namespace vlpt
