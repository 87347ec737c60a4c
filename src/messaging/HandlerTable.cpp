// The handler table.
#include "messaging/HandlerTable.h"

namespace vlpt {

// Keeps text and binary factories in separate maps, so an operation may have one of each;
// registering again replaces the earlier factory, and the lookups return pointers into the maps,
// not copies.
void THandlerTable::Register(TOperation operation, TTextHandlerFactory factory)
{
    m_text[operation] = std::move(factory);
}

void THandlerTable::RegisterBinary(TOperation operation, TBinaryHandlerFactory factory)
{
    m_binary[operation] = std::move(factory);
}

const TTextHandlerFactory* THandlerTable::FindText(TOperation operation) const
{
    const auto found = m_text.find(operation);
    return found == m_text.end() ? nullptr : &found->second;
}

const TBinaryHandlerFactory* THandlerTable::FindBinary(TOperation operation) const
{
    const auto found = m_binary.find(operation);
    return found == m_binary.end() ? nullptr : &found->second;
}

} // namespace vlpt
