// Compiled only to build the precompiled headers that the libraries and tests reuse (cmake/YvPch.cmake).
