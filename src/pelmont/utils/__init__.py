"""Small helpers shared by pelmont packages."""
