// syslog_ng_mod_zorva.parsers.mod_zorva_ovs_parser: ModZorvaOvsParser.
#include "parsers/switch_log_reader.h"
#include "reader_parser.h"

using namespace zorva::py;

namespace {

// Written only on the subclass path, and only when check_rules_file answers something other than
// None.
const zorva::Field kRulesFile("ovs.file");
// Read from the message and handed to parse_cmd; the command group in data is not used for this.
const zorva::Field kCommand("ovs.command");

using Reader = zorva::SwitchLogReader;

// The private pattern members, the first holding the reader of all three patterns.
const char* const kPatternMembers[] = {"regex_ovs", "regex_ovs_with_cmd", "regex_ovs_file"};
// Interned private names of the two pattern members after the first; init sets both of them to the
// reader.
std::vector<PyObject*> g_member_keys;
// Interned "types_simple", the instance member that init fills.
PyObject* g_types_simple_key;

// Uses the text's own value when it is a text, and otherwise falls back to str_of the object.
std::string text_value(PyObject* o) { return string_value(o).value_or(str_of(o)); }

// Besides the pattern members, gives each instance a types_simple dictionary from prefix to code,
// built from Reader::simple_types.
Ref init(const Call& call) {
    init_with_members<Reader>(call, g_member_keys);
    Ref types = Ref::check(PyDict_New());
    for (const auto& [prefix, code] : Reader::simple_types())
        check_status(PyDict_SetItem(types.get(), native_str(prefix).get(), native_str(code).get()));
    check_status(PyObject_SetAttr(call[0], g_types_simple_key, types.get()));
    return none();
}

// Builds the groups dictionary that a subclass's parse_common receives; "command" is present only
// when the line has a command group.
Ref match_data(const zorva::SwitchLine& line) {
    Ref data = Ref::check(PyDict_New());
    auto put = [&](const char* name, const std::string& value) {
        check_status(PyDict_SetItemString(data.get(), name, text(value).get()));
    };
    put("software", line.software);
    put("label", line.label);
    put("priority", line.priority);
    put("result", line.result);
    if (line.has_command) put("command", line.command);
    return data;
}

// Shared body of both line operations: tries the pattern with or without a command and answers
// false when neither matches.
Ref line_attempt(const Call& call, bool with_command) {
    auto args = bind_arguments(call, {"msg"}, 1);
    CoreMessage msg(args[0]);
    const Reader& reader = reader_of<Reader>(call[0]);
    auto line = reader.attempt(msg, with_command);
    if (!line) return boolean(false);
    // The class's own objects write the pairs directly; a subclass's object gets the groups
    // through its own parse_common.
    if (own_class<Reader>(call[0])) return boolean(reader.write_pairs(msg, *line));
    return call_method(call[0], "parse_common", {args[0], match_data(*line).get()});
}

Ref parse_ovs_with_cmd(const Call& call) { return line_attempt(call, true); }
Ref parse_ovs(const Call& call) { return line_attempt(call, false); }

// Rebuilds a SwitchLine from the result and command in data; every other field of the line stays
// empty.
Ref parse_common(const Call& call) {
    auto args = bind_arguments(call, {"msg", "data"}, 1);
    PyObject* self = call[0];
    CoreMessage msg(args[0]);
    // data must hold a "result" key.
    Ref result = Ref::check(PyObject_GetItem(args[1], text("result").get()));
    zorva::SwitchLine line;
    line.result = text_value(result.get());
    // A plain line has no command group: it is decided on an empty command.
    Ref command = Ref::check(PyObject_CallMethod(args[1], const_cast<char*>("get"), const_cast<char*>("(Os)"),
                                                 text("command").get(), ""));
    line.command = text_value(command.get());
    // For the class's own objects this is the whole step; the type, rules file and command steps
    // below run only for a subclass.
    if (own_class<Reader>(self)) return boolean(reader_of<Reader>(self).write_pairs(msg, line));

    auto type = Reader::type_of(line.result, line.command);
    // When result and command give no type, the answer is false and nothing has been written yet.
    if (!type) return boolean(false);
    // Goes through the object, so a subclass's own check_rules_file decides the file.
    Ref file = call_method(self, "check_rules_file", {text(*type).get(), result.get()});
    if (file.get() != Py_None) msg.write(kRulesFile, text_value(file.get()));
    // The message's command field is passed as bytes to the object's parse_cmd.
    Ref items = call_method(self, "parse_cmd", {bytes(msg.read(kCommand)).get()});
    zorva::CommandItems listed;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // This check comes after the rules file may already have been written to the message.
    if (!PyDict_Check(items.get())) throw_python(PyExc_TypeError, "parse_cmd must answer a dict");
    while (PyDict_Next(items.get(), &pos, &key, &value)) listed.emplace_back(text_value(key), text_value(value));
    // The command pairs are written in the order the dictionary yields them.
    Reader::write_tail(msg, *type, listed);
    return boolean(true);
}

// Asks the reader for the rules file of a type and result; it answers bytes, or None when there is
// none.
Ref check_rules_file(const Call& call) {
    auto args = bind_arguments(call, {"type", "result"}, 1);
    auto file = reader_of<Reader>(call[0]).rules_file(text_value(args[0]), text_value(args[1]));
    return file ? bytes(*file) : none();
}

// Turns a command text into a dictionary of Reader::command_items; for a repeated key, the later
// value overwrites the earlier one.
Ref parse_cmd(const Call& call) {
    auto args = bind_arguments(call, {"cmd"}, 1);
    Ref items = Ref::check(PyDict_New());
    for (const auto& [key, value] : Reader::command_items(text_value(args[0])))
        check_status(PyDict_SetItem(items.get(), text(key).get(), text(value).get()));
    return items;
}

// The pattern with a command is tried before the plain one, both for the class's own objects and
// through a subclass's handlers.
Ref parse(const Call& call) { return stepwise_parse<Reader>(call, {"parse_ovs_with_cmd", "parse_ovs"}); }

}  // namespace

ZORVA_MODULE(mod_zorva_ovs_parser) {
    // Starts at 1 because index 0 is the reader member that define_reader_parser sets.
    for (size_t i = 1; i < 3; ++i)
        g_member_keys.push_back(intern((std::string("_ModZorvaOvsParser__") + kPatternMembers[i]).c_str()));
    g_types_simple_key = intern("types_simple");
    // The names given here replace or extend the default methods; __init__ and parse replace the
    // defaults.
    define_reader_parser<Reader>(module, "ModZorvaOvsParser", kPatternMembers[0],
                                 {{"__init__", init},
                                  {"parse", parse},
                                  {"parse_ovs_with_cmd", parse_ovs_with_cmd},
                                  {"parse_ovs", parse_ovs},
                                  {"parse_common", parse_common},
                                  {"check_rules_file", check_rules_file},
                                  {"parse_cmd", parse_cmd}});
}
