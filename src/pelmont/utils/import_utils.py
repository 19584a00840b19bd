"""Helpers around the import system."""

from __future__ import annotations

from importlib import metadata

__all__ = ["get_entry_points"]


def get_entry_points(group: str) -> list[metadata.EntryPoint]:
    """Return the installed entry points of ``group``, in discovery order.

    Each element has ``load()`` and ``dist`` (the distribution that publishes
    it), as :mod:`importlib.metadata` gives them.
    """
    return list(metadata.entry_points(group=group))
