"""General-purpose data structures, each module an extension module."""
