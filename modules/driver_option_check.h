// The factories' start-up check of the driver options: what syslog-ng hands over is read for
// the core's choice of a driver, and each mistake it names is printed once.
#pragma once

#include <initializer_list>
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

// A choosing option's text; nullopt when it is absent, None or empty, as the factories treat it.
inline std::optional<std::string> chosen_text(PyObject* value) {
    if (!truth(value)) return std::nullopt;
    return str_of(value);
}

// The options as the core's choice reads them; the choosing ones through the map's own get().
inline zorva::GivenOptions given_options(PyObject* options, std::initializer_list<const char*> choosing) {
    zorva::GivenOptions given;
    given.any = truth(options);
    if (!given.any) return given;
    given.names = option_names(options);
    for (const char* name : choosing)
        if (auto text = chosen_text(options_get(options, name).get())) given.texts.emplace_back(name, std::move(*text));
    return given;
}

inline void report_mistakes(const char* label, const zorva::DriverChoice& choice) {
    for (const zorva::DriverMistake& mistake : choice.mistakes) zorva::report_configuration_mistake(label, mistake.error);
}

}  // namespace zorva::py
