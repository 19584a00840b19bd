"""The pelmont package."""
