# vellum_nanopb_messages(<target> PROTO <file.proto> PREFIX <class prefix> CLASS_HEADER <header>)
#
# Compiles a protocol for the message runtime into <target>, all in the build tree:
# - nanopb_generator.py (run by the system python3, which has the protobuf module it needs) writes
#   <name>.pb.h / <name>.pb.c beside the .proto's path in the build tree;
# - protoc writes the descriptor set, from which generate_schema.py writes <name>_schema.cc: the
#   field tables of every message, the per-message functions and the definitions of the classes'
#   classSchema(), checked against the field-id constants of CLASS_HEADER.
# The classes themselves (PREFIX + message name) are declared by hand in CLASS_HEADER.
find_program(PROTOC protoc REQUIRED)

function(vellum_nanopb_messages target)
  cmake_parse_arguments(ARG "" "PROTO;PREFIX;CLASS_HEADER" "" ${ARGN})
  get_filename_component(proto ${ARG_PROTO} ABSOLUTE)
  get_filename_component(name ${proto} NAME_WE)
  get_filename_component(proto_dir ${proto} DIRECTORY)
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${proto_dir})
  set(out_dir ${PROJECT_BINARY_DIR}/${rel_dir})
  set(pb_c ${out_dir}/${name}.pb.c)
  set(pb_h ${out_dir}/${name}.pb.h)
  set(descriptor ${out_dir}/${name}.desc)
  set(schema_cc ${out_dir}/${name}_schema.cc)
  set(generator ${PROJECT_SOURCE_DIR}/message_runtime/generate_schema.py)
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${pb_c} ${pb_h}
    COMMAND ${SYSTEM_PYTHON3} ${NANOPB_GENERATOR} -q -I ${proto_dir} -D ${out_dir} ${proto}
    DEPENDS ${proto}
    COMMENT "nanopb: ${rel_dir}/${name}.proto"
    VERBATIM)
  add_custom_command(
    OUTPUT ${descriptor}
    COMMAND ${PROTOC} -I ${proto_dir} --descriptor_set_out=${descriptor} ${proto}
    DEPENDS ${proto}
    VERBATIM)
  add_custom_command(
    OUTPUT ${schema_cc}
    COMMAND ${SYSTEM_PYTHON3} ${generator} ${descriptor} ${schema_cc}
            --prefix ${ARG_PREFIX} --pb-header ${rel_dir}/${name}.pb.h
            --class-header ${ARG_CLASS_HEADER}
    DEPENDS ${descriptor} ${generator}
    COMMENT "message schema: ${rel_dir}/${name}.proto"
    VERBATIM)
  target_sources(${target} PRIVATE ${pb_c} ${schema_cc})
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${pb_c} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()
