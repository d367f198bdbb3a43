# find_package(kiv CONFIG): kiv::kiv (the shared library) and
# kiv::kiv_static, both with the headers and C++20.
include("${CMAKE_CURRENT_LIST_DIR}/kivTargets.cmake")
