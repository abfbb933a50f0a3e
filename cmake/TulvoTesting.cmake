include(GoogleTest)

# A custom target that builds every fuzzer (the fuzz preset builds only this).
if(TULVO_FUZZ)
  add_custom_target(fuzzers)
endif()

# tulvo_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                 [INCLUDES <dirs...>] [DEFINITIONS <definitions...>] [DEPENDS <targets...>]
#                 [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable; each test case becomes a CTest test. DEPENDS names what the tests run
# (helper executables) and must be built first. Nothing under the fuzz preset.
function(tulvo_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;INCLUDES;DEFINITIONS;DEPENDS" ${ARGN})
  if(TULVO_FUZZ)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main)
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
  if(T_LABELS)
    # Labels are set once the tests are known: a list value does not survive the
    # discovery script's argument passing.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# tulvo_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [INCLUDES <dirs...>] CORPUS <dir>)
# In the fuzz build: a libFuzzer executable, run for TULVO_FUZZ_SECONDS as a test on a
# copy of the committed seed corpus. In the other builds: the same entry point linked
# with a small driver that replays the seed corpus, so the seeds run under every build.
function(tulvo_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "tulvo_add_fuzzer(${name}) needs CORPUS")
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  if(TULVO_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    if(F_INCLUDES)
      target_include_directories(${name} PRIVATE ${F_INCLUDES})
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    add_test(NAME ${name}
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzzer.sh $<TARGET_FILE:${name}> ${corpus}
                     ${TULVO_FUZZ_SECONDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  else()
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    if(F_INCLUDES)
      target_include_directories(${name}_replay PRIVATE ${F_INCLUDES})
    endif()
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS fuzz-replay TIMEOUT 300)
  endif()
endfunction()
