# Sourced by the build scripts: how they use ccache.
# Paths below the tree are hashed relative to it, so clones and worktrees share
# one cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
# Debug info then names the folder compiled in, not where the build folder is;
# without this every clone would miss the cache.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Sources compiled against a precompiled header are cached only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
