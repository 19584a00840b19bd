// pelmont.datastructures.configuration: layered settings from INI files,
// YAML files and installed packages' entry points.
#include "frame/frame.hpp"

using namespace pm;

namespace {

// ---- class Configuration(NestedDotbag) ------------------------------------------------

// _ENV_VAR_PATTERN = re.compile(r'\$(?:([A-Za-z_][A-Za-z0-9_]*)|\{([^}]+)\})')
Ref env_var_pattern(Body& b) {
    // Group 1 takes the bare form and group 2 the braced one. In "$HOME/x" the name stops at the
    // slash, giving HOME. "${A-B}" gives A-B, since braces admit any character but a closing
    // brace. "$1" does not match at all.
    return call(getattr(b.global("re"), ID(compile)), LIT(R"(\$(?:([A-Za-z_][A-Za-z0-9_]*)|\{([^}]+)\}))"));
}

// match.group(1) or match.group(2)
Ref referenced_name(PyObject* match) {
    // Only one of the two groups takes part in a match and the other is None, so a falsy group 1
    // means the braced form was used. Both groups need at least one character, so a matched name
    // is not empty.
    Ref name = call_method(match, ID(group), borrow(PyLong_FromLong(1)));
    if (truthy(name)) return name;
    return call_method(match, ID(group), borrow(PyLong_FromLong(2)));
}

// @classmethod
// def _missing_env_vars(cls, value):
Ref missing_env_vars(Fn& f, PyObject* cls, PyObject* value) {
    // A list keeps the names in order of first appearance for the warning: "$B $A $B" with neither
    // set gives B, A.
    Ref missing = new_list();
    Ref matches = iter(call_method(getattr(cls, ID(_ENV_VAR_PATTERN)), ID(finditer), value));
    while (Ref match = next(matches)) {
        Ref env_var = referenced_name(match);
        // if env_var not in os.environ and env_var not in missing: missing.append(env_var)
        if (!contains(getattr(f.global(ID(os)), ID(environ)), env_var) && !contains(missing, env_var))
            check(PyList_Append(missing, env_var));
    }
    return missing;
}
Def missing_env_vars_def = def<missing_env_vars>(
    "_missing_env_vars", "cls, value",
    "Return the names of the environment variables that value refers to and that are not set, each once.");

// lambda match: os.environ.get(match.group(1) or match.group(2), "")
Ref substitute(Fn& f, PyObject* match) {
    // get with a default keeps an unset name from raising KeyError in the middle of the
    // substitution; expand_cfg_value has already warned about it by then.
    return call_method(getattr(f.global(ID(os)), ID(environ)), ID(get), referenced_name(match), LIT(""));
}
Def substitute_def = def<substitute>("<lambda>", "match");

// @classmethod
// def _expand_cfg_value(cls, value, *, section, key):
Ref expand_cfg_value(Fn& f, PyObject* cls, PyObject* value, PyObject* section, PyObject* key) {
    // The names are collected before anything is replaced, so one warning covers the whole value
    // however many references it holds.
    Ref missing_vars = call_method(cls, ID(_missing_env_vars), value);
    if (truthy(missing_vars)) {
        Ref names = own(PyUnicode_Join(LIT(", "), missing_vars));
        call_method(f.global(ID(logger)), ID(warning),
                    LIT("Environment variable(s) %s referenced by [%s] %s are not set; substituting an empty string."),
                    names, section, key);
    }
    Ref replace = make_function(substitute_def, *f.mod, "Configuration._expand_cfg_value.<locals>.<lambda>", nullptr,
                                "Configuration._expand_cfg_value.lambda");
    // The replacement is a function, not a template string, so backslashes in an environment value
    // are inserted as they are. The pass is single: if A holds the text "$B", then "$A" becomes
    // "$B" and is not expanded further.
    return call_method(getattr(cls, ID(_ENV_VAR_PATTERN)), ID(sub), replace, value);
}
Def expand_cfg_value_def = def<expand_cfg_value>(
    "_expand_cfg_value", "cls, value, *, section, key",
    "Return value with every $NAME and ${NAME} replaced from the environment, warning once about unset names.");

// Configuration._expand_cfg_value(value, section=section, key=key)
Ref expand_one(Fn& f, PyObject* value, PyObject* section, PyObject* key) {
    // The static method that leads here has no cls, so the class is found by its module-level
    // name; an override of _expand_cfg_value in a subclass is not consulted.
    Ref expand = getattr(f.global(ID(Configuration)), ID(_expand_cfg_value));
    return call_kw(expand, {value}, {{ID(section), section}, {ID(key), key}});
}

// @staticmethod
// def _expand_cfg_env_vars(config):
Ref expand_cfg_env_vars(Fn& f, PyObject* config) {
    // Defaults get a loop of their own because _sections, used below, does not include them. Both
    // loops see raw text, before the parser resolves its own %(name)s references.
    Ref defaults = iter(call_method(call_method(config, ID(defaults)), ID(items)));
    while (Ref item = next(defaults)) {
        Ref key, value;
        unpack2(item, key, value);
        // config[configparser.DEFAULTSECT][key] = Configuration._expand_cfg_value(...)
        Ref result = expand_one(f, value, getattr(f.global(ID(configparser)), ID(DEFAULTSECT)), key);
        Ref proxy = getitem(config, getattr(f.global(ID(configparser)), ID(DEFAULTSECT)));
        // Assigning to a key that already exists leaves the dictionary's size unchanged, so the
        // iteration over the defaults stays valid. The parser checks the new value too: a lone %
        // brought in from the environment raises ValueError.
        setitem(proxy, key, result);
    }
    // _sections holds just the options written in each section. Going through the parser's public
    // items would add the inherited defaults and resolve % references too early.
    Ref sections = iter(call_method(getattr(config, ID(_sections)), ID(items)));
    while (Ref item = next(sections)) {
        Ref section, section_data;
        unpack2(item, section, section_data);
        Ref options = iter(call_method(section_data, ID(items)));
        while (Ref option = next(options)) {
            Ref key, value;
            unpack2(option, key, value);
            // config.set(section, key, Configuration._expand_cfg_value(...))
            Ref set = getattr(config, ID(set));
            call(set, section, key, expand_one(f, value, section, key));
        }
    }
    return none();
}
Def expand_cfg_env_vars_def = def<expand_cfg_env_vars>(
    "_expand_cfg_env_vars", "config",
    "Expand the environment references of every raw value held by a ConfigParser, in place.");

// def copy(self): return type(self)(self)
Ref copy(Fn&, PyObject* self) { return call(reinterpret_cast<PyObject*>(Py_TYPE(self)), self); }
// The constructor passes self to update, which makes a new level for each mapping value and merges
// into it; that is why nested levels are not shared. Values also pass through __setitem__ again on
// the way.
Def copy_def = def<copy>(
    "copy", "self",
    "Return a copy of the configuration, nested levels included.\n"
    "\n"
    "Unlike the standard mapping copy, this always copies the nested levels, so\n"
    "a component that takes a copy and changes it for its own use cannot\n"
    "corrupt the configuration it was copied from.  Leaf values are shared.");

// def __setitem__(self, key, value): super().__setitem__(key, typecast_str(value))
Ref setitem_(Fn& f, PyObject* self, PyObject* key, PyObject* value) {
    // With a dotted key the value is converted once per level: storing "5" under "a.b" converts it
    // here and again when level a stores b. New levels come through here as well, and setdefault
    // returns the level it was given, not the stored one. So typecast_str must accept its own
    // results and hand back a level as the same object, or later merges would go into a detached
    // one.
    Ref result = call(f.global(ID(typecast_str)), value);
    f.super_call(self, ID(__setitem__), key, result);
    return none();
}
Def setitem_def = def<setitem_>("__setitem__", "self, key, value",
                                "Store value, passed through typecast_str, under key (a dotted key goes down the levels).",
                                uses_super);

// config[key] = value calls __setitem__ directly while the class resolves
// it to the function above (see SETITEM_SLOT).
Stock own_setitem{calls("__setitem__", setitem_def)};

// error.add_note(note), for an exception caught while merging a file: the
// note names the file, whose name the exception's own message may lack.
void add_note(PyObject* error, PyObject* note) { call_method(error, ID(add_note), note); }

// def load_cfgs(self, *files):
Ref load_cfgs(Fn& f, PyObject* self, PyObject* files) {
    Ref parser_class = getattr(f.global(ID(configparser)), ID(ConfigParser));
    // With "=" as the sole delimiter a key may contain a colon, as in "host:port = x". A line
    // starting with ";" is not a comment here.
    Ref config = call_kw(parser_class, {}, {{ID(delimiters), tuple(LIT("="))}, {ID(comment_prefixes), tuple(LIT("#"))}});
    // read skips files it cannot open and returns the names of those it parsed. It stays outside
    // the try because parse errors already name their file.
    Ref loaded_files = call_method(config, ID(read), files);
    try {
        // Expansion has to come before the merge, since update reads the values through the
        // parser's interpolation and copies the results.
        call_method(self, ID(_expand_cfg_env_vars), config);
        call_method(self, ID(update), config);
    } catch (const Error&) {
        // except Exception as error:
        //     for file in loaded_files: error.add_note(f"while merging the INI file {file!r}")
        //     raise
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        // Taking the exception clears the error indicator, which must be clear while the Python
        // calls below run.
        Ref error = steal(PyErr_GetRaisedException());
        {
            Handling handling(error);
            // All files were read into one parser, so the failing one can't be singled out; each
            // loaded file gets a note.
            Ref read = iter(loaded_files);
            while (Ref file = next(read)) add_note(error, join({LIT("while merging the INI file "), repr(file)}));
        }
        // PyErr_SetRaisedException takes over the reference, hence release().
        PyErr_SetRaisedException(error.release());
        raise();
    }
    // Each section's view already includes the defaults, so the separate level is dropped after
    // the merge. The parser lists its default section even when no file was read, so the key is
    // there to pop.
    call_method(self, ID(pop), getattr(f.global(ID(configparser)), ID(DEFAULTSECT)));
    return loaded_files;
}
Def load_cfgs_def = def<load_cfgs>(
    "load_cfgs", "self, *files",
    "Merge INI files (environment references expanded) into the configuration; return the paths read.");

// def load_yamls(self, *files):
Ref load_yamls(Fn& f, PyObject* self, PyObject* files) {
    Ref loaded = new_list();
    Ref paths = iter(files);
    while (Ref file = next(paths)) {
        // if os.path.isfile(file):
        if (!truthy(call_method(getattr(f.global(ID(os)), ID(path)), ID(isfile), file))) continue;
        // with open(file, 'r') as stream: self.update(yaml.safe_load(stream))
        Ref stream = call(f.builtin(ID(open)), file, LIT("r"));
        // Each file is merged before the next is opened, so later files override earlier ones, and
        // those already merged stay if a later one fails.
        with(stream, [&](PyObject* opened) {
            // An empty document loads as None, which update cannot iterate; the resulting
            // TypeError gets the note below.
            Ref document = call_method(f.global(ID(yaml)), ID(safe_load), opened);
            try {
                call_method(self, ID(update), document);
            } catch (const Error&) {
                // except Exception as error:
                //     error.add_note(f"while merging the YAML file {os.fspath(file)!r}")
                //     raise
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
                Ref error = steal(PyErr_GetRaisedException());
                {
                    Handling handling(error);
                    // fspath makes a Path object appear in the note as its plain path string.
                    Ref path = call_method(f.global(ID(os)), ID(fspath), file);
                    add_note(error, join({LIT("while merging the YAML file "), repr(path)}));
                }
                PyErr_SetRaisedException(error.release());
                raise();
            }
        });
        check(PyList_Append(loaded, file));
    }
    return own(PyList_AsTuple(loaded));
}
Def load_yamls_def = def<load_yamls>("load_yamls", "self, *files",
                                     "Merge YAML files into the configuration; return the paths loaded.");

// def load_entrypoint(self, group):
Ref load_entrypoint(Fn& f, PyObject* self, PyObject* group) {
    Ref loaded_eps = new_list();
    Ref eps = iter(call(f.global(ID(get_entry_points)), group));
    while (Ref ep = next(eps)) {
        try {
            // Loading and merging share one try, so a failure in either skips the entry point.
            // Entries stored before a merge failed remain.
            call_method(self, ID(update), call_method(ep, ID(load)));
        } catch (const Error&) {
            // KeyboardInterrupt, SystemExit and others outside Exception end the whole load.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            // except Exception: logger.exception(f"Failed to load configuration from entrypoint: {ep.dist}")
            Ref exc = steal(PyErr_GetRaisedException());
            // logger.exception takes its traceback from the exception being handled, so this must
            // be in place before the call.
            Handling handling(exc);
            Ref message = join({LIT("Failed to load configuration from entrypoint: "), format(getattr(ep, ID(dist)))});
            call_method(f.global(ID(logger)), ID(exception), message);
            continue;
        }
        check(PyList_Append(loaded_eps, ep));
    }
    return loaded_eps;
}
Def load_entrypoint_def = def<load_entrypoint>(
    "load_entrypoint", "self, group",
    "Merge the configuration published by installed packages under an entry-point group.\n"
    "\n"
    "Configuration may be spread over several installed packages, each\n"
    "publishing an entry point whose loaded object is a dictionary-like or\n"
    "Configuration-like mapping.  An entry point that fails to load or merge is\n"
    "logged and skipped.  Returns the entry points that were loaded.");

// ---- the module body ----------------------------------------------------------------

void body(Body& b) {
    b.import("os");
    b.import("re");
    b.import("yaml");
    b.import("logging");
    b.import("configparser");
    b.from_import("collections.abc", {"Mapping"});
    b.from_relative("dotbag", {"NestedDotbag"});
    b.from_import("pelmont.utils.strings", {"typecast_str"});
    b.from_import("pelmont.utils.import_utils", {"get_entry_points"});
    b.assign("logger", [](Body& b) { return call(getattr(b.global("logging"), ID(getLogger)), b.global("__name__")); });
    // The pattern is compiled while the class is built, so re, like the base class, must be
    // imported above.
    b.cls("Configuration", {"NestedDotbag"}, nullptr,
          {
              attr("_ENV_VAR_PATTERN", env_var_pattern),
              classmethod("_missing_env_vars", missing_env_vars_def),
              classmethod("_expand_cfg_value", expand_cfg_value_def),
              staticmethod("_expand_cfg_env_vars", expand_cfg_env_vars_def),
              method("copy", copy_def),
              method("__setitem__", setitem_def),
              method("load_cfgs", load_cfgs_def),
              method("load_yamls", load_yamls_def),
              method("load_entrypoint", load_entrypoint_def),
          });
    set_ass_subscript(b.global("Configuration"), SETITEM_SLOT(own_setitem));
    b.assign("__test__", [](Body&) { return new_dict(); });
}

Module configuration{"configuration", nullptr, body, {"staticmethod", "super", "open"}};

}  // namespace

// The import system finds this function by name, so its suffix must match the module's last name
// component.
PyMODINIT_FUNC PyInit_configuration() { return configuration.init(); }
