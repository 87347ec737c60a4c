// The operations a page can ask for, with the codes handlers receive as their kind.
#pragma once

#include <string_view>

namespace vlpt {

enum class TOperation : int {
    Unsupported = -1,
    PrintJob = 0,      // binary, magic "cpj" 2
    PrintJobGroup = 1, // binary, magic "cpjg" 2
    ScanJob = 2,
    About = 3,
    Update = 4,
    PrintersList = 5,
    PrintersCompleteList = 6,
    Ping = 8,
    FontsList = 9,
    Serial = 10,
    SerialPortsList = 11,
    ScannerList = 12,
    OnPrinterCreation = 13,
    OnPrinterModification = 14,
    OnPrinterDeletion = 15,
    SessionCertificate = 16,
};

// The operation of a text request's "type" (compared exactly); Unsupported for any other name.
TOperation OperationFromName(std::string_view name);

} // namespace vlpt
