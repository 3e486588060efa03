# The product sources of the fuzz targets, by library: the one place to change
# when product files move or split. Paths are relative to the source root and
# may be globs. Sourced by tests/fuzz/fuzz-build.sh.
pw_fuzz_core=(core/*.cpp)
# With the parser that bison makes of lang/evl_parser.y.
pw_fuzz_lang=(lang/*.cpp)
pw_fuzz_html=(html/*.cpp platform/gdi/gdi_types.cpp)
pw_fuzz_runtime=(template/*.cpp runtime/*.cpp monitor/*.cpp
                 platform/com/*.cpp platform/file/*.cpp platform/gdi/*.cpp)
