// Anchor for the precompiled test header shared by every test executable.
