// SPDX-License-Identifier: ISC
// What the tests of relaygate share: the stand-in relay program's record and
// a programs directory that holds it.
#ifndef RELAYGATE_RELAYGATE_FIXTURE_H
#define RELAYGATE_RELAYGATE_FIXTURE_H

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/emulator_faults.h"
#include "testing/run.h"

namespace relaygate_testing {

using namespace testing_support;
namespace fs = std::filesystem;

inline const std::string relaygate = RELAYGATE_PATH;
inline const std::string probe = RELAY_PROBE_PATH;

// What the stand-in relay program recorded.
struct record {
    std::vector<std::string> args;
    std::vector<std::string> env;  // in order
    std::map<std::string, std::string> values;

    std::string env_value(const std::string &name) const {
        for (const std::string &e : env) {
            if (e.rfind(name + "=", 0) == 0) {
                return e.substr(name.size() + 1);
            }
        }
        return "(unset)";
    }
};

inline record read_record(const std::string &path) {
    record r;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") {
            r.args.push_back(value);
        } else if (key == "env") {
            // IFS holds a newline: the rest of its value is on the next line.
            if (value.rfind("IFS=", 0) == 0) {
                std::string rest;
                std::getline(lines, rest);
                value += "\n" + rest;
            }
            r.env.push_back(value);
        } else {
            r.values[key] = value;
        }
    }
    return r;
}

// A programs directory with the stand-in relay program and a place for its
// record, all reachable by any user.
struct fixture {
    temp_dir dir;
    std::string bin = dir / "bin";
    std::string out = dir / "out";
    std::string record_path = out + "/record";

    fixture() {
        chmod(dir.path().c_str(), 0755);
        fs::create_directories(bin + "/relay");
        fs::create_directories(out);
        chmod(out.c_str(), 0777);
        fs::copy_file(probe, bin + "/relay/ingestor");
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> e = clean_environment();
        e.push_back("PROBE_OUT=" + record_path);
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // relaygate with NEWSBIN pointing here: an overridden configuration.
    run_options overridden(std::vector<std::string> extra = {}) const {
        run_options s;
        s.argv = {relaygate};
        s.env = env(extra);
        s.env->push_back("NEWSBIN=" + bin);
        return s;
    }

    record seen() const {
        return read_record(record_path);
    }
};

}  // namespace relaygate_testing

#endif
