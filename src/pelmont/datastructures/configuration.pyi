import configparser as configparser
import logging as logging
import os as os
import re as re
from collections.abc import Iterable, Mapping as Mapping
from importlib.metadata import EntryPoint
from typing import Any, ClassVar, Self, TypeVar, overload

import yaml as yaml  # type: ignore[import-untyped]

from pelmont.datastructures.dotbag import NestedDotbag as NestedDotbag
from pelmont.utils.import_utils import get_entry_points as get_entry_points
from pelmont.utils.strings import typecast_str as typecast_str

# load_yamls returns the paths it was given, of the kinds it was given.
_Path = TypeVar("_Path", bound=str | os.PathLike[str], default=str | os.PathLike[str])

logger: logging.Logger

class Configuration(NestedDotbag):
    """Layered settings: a NestedDotbag filled from INI files, YAML files and
    the entry points of installed packages.

    Every value stored passes through typecast_str first, so the text "30"
    is stored as 30 and "true" as True, and mappings become levels of the
    same class.  An exception raised while a file is being merged carries a
    note naming the file."""

    # NestedDotbag's, each value stored through __setitem__.
    @overload
    def __init__(self, **kwargs: Any) -> None:
        """Make an empty configuration, then merge a mapping or (key, value)
        pairs and the keywords into it, as update() does: every value stored
        passes through typecast_str."""
    @overload
    def __init__(self, mapping: Mapping[Any, Any], /, **kwargs: Any) -> None: ...
    @overload
    def __init__(self, iterable: Iterable[tuple[Any, Any] | list[Any]], /, **kwargs: Any) -> None: ...
    _ENV_VAR_PATTERN: ClassVar[re.Pattern[str]]
    @classmethod
    def _missing_env_vars(cls, value: str) -> list[str]:
        """Return the names of the environment variables that value refers to and that are not set, each once."""
    @classmethod
    def _expand_cfg_value(cls, value: str, *, section: str, key: str) -> str:
        """Return value with every $NAME and ${NAME} replaced from the environment, warning once about unset names."""
    @staticmethod
    def _expand_cfg_env_vars(config: configparser.ConfigParser) -> None:
        """Expand the environment references of every raw value held by a ConfigParser, in place."""
    # type(self)(self): a subclass copies into its own kind.
    def copy(self) -> Self:
        """Return a copy of the configuration, nested levels included.

        Unlike the standard mapping copy, this always copies the nested levels, so
        a component that takes a copy and changes it for its own use cannot
        corrupt the configuration it was copied from.  Leaf values are shared."""
    def __setitem__(self, key: Any, value: Any) -> None:
        """Store value, passed through typecast_str, under key (a dotted key goes down the levels)."""
    def load_cfgs(self, *files: str | os.PathLike[str]) -> list[str]:
        """Merge INI files (environment references expanded) into the configuration; return the paths read."""
    def load_yamls(self, *files: _Path) -> tuple[_Path, ...]:
        """Merge YAML files into the configuration; return the paths loaded."""
    def load_entrypoint(self, group: str) -> list[EntryPoint]:
        """Merge the configuration published by installed packages under an entry-point group.

        Configuration may be spread over several installed packages, each
        publishing an entry point whose loaded object is a dictionary-like or
        Configuration-like mapping.  An entry point that fails to load or merge is
        logged and skipped.  Returns the entry points that were loaded."""

__test__: dict[str, str]
