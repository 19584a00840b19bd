"""The configuration module's class, written in Python."""

import configparser
import logging
import os
import re

import yaml

from pelmont.utils.import_utils import get_entry_points
from pelmont.utils.strings import typecast_str
from pure.dotbag import NestedDotbag

logger = logging.getLogger("pure.configuration")


class Configuration(NestedDotbag):
    _ENV_VAR_PATTERN = re.compile(r"\$(?:([A-Za-z_][A-Za-z0-9_]*)|\{([^}]+)\})")

    @classmethod
    def _missing_env_vars(cls, value):
        missing = []
        for match in cls._ENV_VAR_PATTERN.finditer(value):
            env_var = match.group(1) or match.group(2)
            if env_var not in os.environ and env_var not in missing:
                missing.append(env_var)
        return missing

    @classmethod
    def _expand_cfg_value(cls, value, *, section, key):
        missing_vars = cls._missing_env_vars(value)
        if missing_vars:
            logger.warning(
                "Environment variable(s) %s referenced by [%s] %s are not set; substituting an empty string.",
                ", ".join(missing_vars), section, key)
        return cls._ENV_VAR_PATTERN.sub(lambda match: os.environ.get(match.group(1) or match.group(2), ""), value)

    @staticmethod
    def _expand_cfg_env_vars(config):
        for key, value in config.defaults().items():
            config[configparser.DEFAULTSECT][key] = Configuration._expand_cfg_value(
                value, section=configparser.DEFAULTSECT, key=key)
        for section, section_data in config._sections.items():
            for key, value in section_data.items():
                config.set(section, key, Configuration._expand_cfg_value(value, section=section, key=key))

    def copy(self):
        return type(self)(self)

    def __setitem__(self, key, value):
        super().__setitem__(key, typecast_str(value))

    def load_cfgs(self, *files):
        config = configparser.ConfigParser(delimiters=("=",), comment_prefixes=("#",))
        loaded_files = config.read(files)
        try:
            self._expand_cfg_env_vars(config)
            self.update(config)
        except Exception as error:
            for file in loaded_files:
                error.add_note(f"while merging the INI file {file!r}")
            raise
        self.pop(configparser.DEFAULTSECT)
        return loaded_files

    def load_yamls(self, *files):
        loaded = []
        for file in files:
            if os.path.isfile(file):
                with open(file, "r") as stream:
                    document = yaml.safe_load(stream)
                    try:
                        self.update(document)
                    except Exception as error:
                        error.add_note(f"while merging the YAML file {os.fspath(file)!r}")
                        raise
                loaded.append(file)
        return tuple(loaded)

    def load_entrypoint(self, group):
        loaded_eps = []
        for ep in get_entry_points(group):
            try:
                self.update(ep.load())
            except Exception:
                logger.exception(f"Failed to load configuration from entrypoint: {ep.dist}")
            else:
                loaded_eps.append(ep)
        return loaded_eps
