// The factories' start-up check of the driver options: what syslog-ng hands over is read as
// the core's driver option lists say, and a mistake is printed once; the factory's answer
// does not change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kit.h"
#include "support/driver_options.h"

namespace zorva::py {

// The option names of syslog-ng's options map. Anything but a dict gives none: the factory's
// own look-up refuses such options as it always did.
inline std::vector<std::string> option_names(PyObject* options) {
    std::vector<std::string> names;
    if (!PyDict_Check(options)) return names;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(options, &pos, &key, &value)) names.push_back(str_of(key));
    return names;
}

// A selecting option's text; nullopt when it is absent, None or empty, as the factories treat it.
inline std::optional<std::string> chosen_text(PyObject* value) {
    if (!truth(value)) return std::nullopt;
    return str_of(value);
}

// true when some name is not accepted (and so was reported).
inline bool check_option_names(const char* label, PyObject* options, OptionNames accepted, const char* reader) {
    auto mistake = unknown_options(option_names(options), accepted, reader);
    if (mistake) report_configuration_mistake(label, *mistake);
    return mistake.has_value();
}

}  // namespace zorva::py
