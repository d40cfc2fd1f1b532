# Debian packages the tree builds against (installed by scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# libusb 0.1 API (the product links it; tests link the simulator in its place).
find_library(LIBUSB01 NAMES usb REQUIRED)
find_path(LIBUSB01_INCLUDE usb.h REQUIRED)

find_package(GTest)

find_package(wxWidgets 3.2 COMPONENTS core base adv xml xrc html net)
find_library(TINYXML_LIB NAMES tinyxml)
find_package(CURL)
find_package(OpenSSL)
find_package(Boost)
find_library(CIVETWEB_LIB NAMES civetweb)
