// The operation table of text requests.
#include "messaging/Operation.h"

#include <utility>

namespace vlpt {

namespace {

// PrintJob and PrintJobGroup have no row because they arrive as binary messages, so a text request
// cannot reach them by name. A new text operation needs a row here, or its requests count as
// Unsupported.
constexpr std::pair<std::string_view, TOperation> kOperations[] = {
    {"scan_job", TOperation::ScanJob},
    {"about", TOperation::About},
    {"update", TOperation::Update},
    {"printers_list", TOperation::PrintersList},
    {"printers_complete_list", TOperation::PrintersCompleteList},
    {"ping", TOperation::Ping},
    {"fonts_list", TOperation::FontsList},
    {"serial", TOperation::Serial},
    {"serial_ports_list", TOperation::SerialPortsList},
    {"scanner_list", TOperation::ScannerList},
    {"on_printer_creation", TOperation::OnPrinterCreation},
    {"on_printer_modification", TOperation::OnPrinterModification},
    {"on_printer_deletion", TOperation::OnPrinterDeletion},
    {"session_certificate", TOperation::SessionCertificate},
};

} // namespace

TOperation OperationFromName(std::string_view name)
{
    // Case and spaces matter: "ping" gives Ping, while "Ping" or an empty name matches no row and
    // falls through to Unsupported.
    for (const auto& [operationName, operation] : kOperations) {
        if (operationName == name)
            return operation;
    }
    return TOperation::Unsupported;
}

} // namespace vlpt
