# Cross build for 32-bit little-endian MIPS with Debian's cross compilers
# (crossbuild-essential-mipsel) and the target's libraries converted by
# dpkg-cross into /usr/mipsel-linux-gnu. Programs built for the target run
# under qemu-mipsel (tests, test discovery).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(QM_TARGET_TRIPLET mipsel-linux-gnu)

set(CMAKE_C_COMPILER ${QM_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QM_TARGET_TRIPLET}-g++)
set(CMAKE_STRIP ${QM_TARGET_TRIPLET}-strip CACHE FILEPATH "strip for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${QM_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's .pc files (their prefix is already
# /usr/mipsel-linux-gnu, so no sysroot is prepended).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QM_TARGET_TRIPLET}/lib/pkgconfig:/usr/${QM_TARGET_TRIPLET}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# A static program needs no loader; a dynamic one finds the target's.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L /usr/${QM_TARGET_TRIPLET})
