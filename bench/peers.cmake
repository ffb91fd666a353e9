# Optional peers of the trace-call benchmark: spdlog (in-memory ring sink) and
# LTTng-UST tracef.  Each is linked into bench_trace only when it is installed
# (bench/peers.sh installs both); without them the comparison is simply left
# out and the build is unchanged.
if(NOT TARGET bench_trace)
  return()
endif()

find_package(spdlog QUIET)
if(spdlog_FOUND)
  target_link_libraries(bench_trace PRIVATE spdlog::spdlog)
  target_compile_definitions(bench_trace PRIVATE VADMEL_HAVE_SPDLOG=1)
  message(STATUS "bench_trace: comparing with spdlog ${spdlog_VERSION}")
else()
  message(STATUS "bench_trace: spdlog not found, comparison skipped")
endif()

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LTTNG_UST QUIET IMPORTED_TARGET lttng-ust)
endif()
if(LTTNG_UST_FOUND)
  target_link_libraries(bench_trace PRIVATE PkgConfig::LTTNG_UST)
  target_compile_definitions(bench_trace PRIVATE VADMEL_HAVE_LTTNG_UST=1)
  message(STATUS "bench_trace: comparing with LTTng-UST ${LTTNG_UST_VERSION}")
else()
  message(STATUS "bench_trace: LTTng-UST not found, comparison skipped")
endif()
