# cmake -DIN=<fixture.toml> -DOUT=<file.cc> -P embed_fixture.cmake: compiles the default fixture
# into the simulator as DefaultFixtureText().
file(READ ${IN} content)
string(FIND "${content}" ")yvfixture\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter )yvfixture\"")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from sim/platform/fixtures/default.toml by embed_fixture.cmake; do not edit.\n"
  "#include \"sim/platform/fixture.h\"\n\n"
  "namespace yv::platsim {\n\n"
  "std::string_view DefaultFixtureText() {\n"
  "  return R\"yvfixture(${content})yvfixture\";\n"
  "}\n\n"
  "}  // namespace yv::platsim\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
