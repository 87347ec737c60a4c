// The scanner program: runs SANE for the service, one list or one scan job per run, over the
// channel on descriptor 3.
//   list                                  sends Sources
//   scan DEVICE MAX-RAW-PAGE-SIZE JSON    opens DEVICE with the job's parameters (the scan job's
//                                         "data" members) and sends Ready or Error; on Go scans,
//                                         sending each Page then Done or Error. Cancel, or the
//                                         end of the stream, stops the scan.
#pragma once

#include <string>
#include <vector>

namespace vlpt {

// Main thread of the scanner program only.
class TScanHost {
public:
    explicit TScanHost(std::vector<std::string> arguments);

    // Runs the request; the exit code: 0, or 2 for arguments that make no request.
    int Run();

private:
    int List();
    int Scan();

    std::vector<std::string> m_arguments;
};

} // namespace vlpt
