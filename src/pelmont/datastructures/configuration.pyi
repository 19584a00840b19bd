import configparser as configparser
import logging as logging
import os as os
import re as re
from collections.abc import Mapping as Mapping
from importlib.metadata import EntryPoint
from typing import Any, ClassVar, Self

import yaml as yaml  # type: ignore[import-untyped]

from pelmont.datastructures.dotbag import NestedDotbag as NestedDotbag
from pelmont.utils.import_utils import get_entry_points as get_entry_points
from pelmont.utils.strings import typecast_str as typecast_str

logger: logging.Logger

class Configuration(NestedDotbag):
    _ENV_VAR_PATTERN: ClassVar[re.Pattern[str]]
    @classmethod
    def _missing_env_vars(cls, value: str) -> list[str]: ...
    @classmethod
    def _expand_cfg_value(cls, value: str, *, section: str, key: str) -> str: ...
    @staticmethod
    def _expand_cfg_env_vars(config: configparser.ConfigParser) -> None: ...
    # type(self)(self): a subclass copies into its own kind.
    def copy(self) -> Self: ...  # type: ignore[override]
    def __setitem__(self, key: Any, value: Any) -> None: ...
    def load_cfgs(self, *files: str | os.PathLike[str]) -> list[str]: ...
    def load_yamls(self, *files: str | os.PathLike[str]) -> tuple[str | os.PathLike[str], ...]: ...
    def load_entrypoint(self, group: str) -> list[EntryPoint]: ...

__test__: dict[str, str]
