# Sourced by the build scripts: where `make` builds and with which options. A plain
# `pip install .` builds in build/pip-<tag> (pyproject.toml) and never touches this directory;
# `make build` and `make wheel` pass the same options here, so neither reconfigures the other and
# the wheel is packed from the objects `make build` compiled.
VORN_BUILD_DIR=build/dev
VORN_PIP_OPTS=(--no-build-isolation --no-deps -q
  "-Cbuild-dir=$VORN_BUILD_DIR"
  -Ccmake.define.VORN_WERROR=ON -Ccmake.define.VORN_BUILD_CPP_TESTS=ON)
