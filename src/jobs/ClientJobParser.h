// The common base of the job container parsers (single jobs and job groups).
#pragma once

namespace vlpt {

class TClientJobParser {
public:
    virtual ~TClientJobParser() = default;
};

} // namespace vlpt
