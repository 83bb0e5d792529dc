# Encode and decode of a bundle with the message runtime, beside Debian's libprotobuf generated
# code for the same measurement.proto (generated here, in the build tree; libprotobuf is linked
# into this program only).
if(BUILD_BENCHMARKS)
  find_package(Protobuf REQUIRED)
  find_program(PROTOC protoc REQUIRED)
  set(messages_bench_cpp ${CMAKE_CURRENT_BINARY_DIR}/messages_bench_cpp)
  file(MAKE_DIRECTORY ${messages_bench_cpp})
  add_custom_command(
    OUTPUT ${messages_bench_cpp}/measurement.pb.cc ${messages_bench_cpp}/measurement.pb.h
    COMMAND ${PROTOC} --cpp_out=${messages_bench_cpp}
            -I ${PROJECT_SOURCE_DIR}/measurement/messages
            ${PROJECT_SOURCE_DIR}/measurement/messages/measurement.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/measurement/messages/measurement.proto
    VERBATIM)
  vellum_benchmark(messages_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/messages_bench.cc ${messages_bench_cpp}/measurement.pb.cc
    DEPS measurement_messages protobuf::libprotobuf)
  target_include_directories(messages_bench PRIVATE ${messages_bench_cpp})
  set_source_files_properties(${messages_bench_cpp}/measurement.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
endif()
