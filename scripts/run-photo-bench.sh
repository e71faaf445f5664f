#!/usr/bin/env bash
# The photograph benchmark of fusion (not part of CI): installs what it needs
# when missing (libjpeg-turbo, and the photographs of the
# plasma-workspace-wallpapers and python3-skimage packages), builds, and runs
# build/bin/photo_fusion with the given options (see
# bench/fusion/photo_fusion.cpp). About a minute for the default groups.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libjpeg-dev plasma-workspace-wallpapers python3-skimage
bash scripts/build.sh
exec build/bin/photo_fusion "$@"
