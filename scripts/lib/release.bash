# What elf-check and package-check share: the release build of what the file managers
# load, as a Debian package build makes it. Sourced, not run; needs the working folder
# at the top of the source tree.

release_dir=build/package

# release_build: every module and plugin this machine has the packages for, built in
# $release_dir (release, installed below /usr as a Debian build is; no tests, tools or
# benchmarks); returns 1, having shown the end of its log, when that fails.
release_build() {
  mkdir -p "$release_dir"
  if ! { cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTW_WERROR=ON -DTW_BUILD_TESTS=OFF -DTW_BUILD_TOOLS=OFF -DTW_BUILD_BENCH=OFF &&
    cmake --build "$release_dir" -j "${TW_JOBS:-2}"; } >"$release_dir/build.log" 2>&1; then
    tail -n 30 "$release_dir/build.log" >&2
    echo "${0##*/}: the release build failed (log: $release_dir/build.log)" >&2
    return 1
  fi
}

# release_objects: the shared objects of the release build the file managers load, one
# a line.
release_objects() {
  find "$release_dir/src/hosts" -type f -name '*.so*' | sort
}
