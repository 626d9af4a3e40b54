# The sync tests' fault proxy holds a pass's first step on the drive while the writer starts.
target_sources(${target} PRIVATE ${area_dir}/../sync/fault_proxy.cpp)
target_include_directories(${target} PRIVATE ${area_dir}/../sync)
