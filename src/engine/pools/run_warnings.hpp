// The one RuntimeWarning a pool run ends with when it did not store something as computed:
// each finding of the run (failed tasks, results of the wrong length, codes a record cannot
// tell apart) gives one paragraph. Runs on the interpreter's thread, after the run's last
// console line.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace zb::pools {

// The findings of one run, in the order they are to be shown; empty texts are left out.
struct RunFindings {
    std::vector<std::string> parts;
    void add(std::string text) {
        if (!text.empty()) parts.push_back(std::move(text));
    }
    bool empty() const { return parts.empty(); }
};

// Issues the run's warning when it has findings. False when the warnings filter turned it into
// an exception (set); true otherwise.
inline bool warn_run_findings(const RunFindings& f) {
    if (f.empty()) return true;
    std::string msg;
    for (const auto& p : f.parts) {
        if (!msg.empty()) msg += "\n";
        msg += p;
    }
    return PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) == 0;
}

}  // namespace zb::pools
