// Anchor for the precompiled library headers (see vesko_use_library_pch).
