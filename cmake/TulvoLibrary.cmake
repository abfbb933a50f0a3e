# tulvo_add_folder_library(<target> [QT] [SOURCES <files...>])
# The static library of the current folder, named for it: Tulvo/graph/core builds tulvo_graph_core
# with the alias tulvo::graph::core from the folder's src/*.cpp and src/*.hpp (and SOURCES), its
# public headers under include/Tulvo/graph/core/, which its users include as
# "Tulvo/graph/core/<Name>.hpp"; src/ is the library's own. A name that is not the folder's fails
# at configure time. QT: a library of Qt objects, with moc and without Qt's emit keyword (signals
# are sent with Q_EMIT).
function(tulvo_add_folder_library target)
  cmake_parse_arguments(L "QT" "" "SOURCES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^Tulvo/" "" part ${folder})
  string(REPLACE "/" "_" expected "tulvo_${part}")
  if(NOT target STREQUAL expected)
    message(FATAL_ERROR "${folder} builds ${expected}, not ${target}")
  endif()
  string(REPLACE "/" "::" alias "tulvo::${part}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/${folder}/*.hpp)
  add_library(${target} STATIC ${sources} ${L_SOURCES} ${headers})
  add_library(${alias} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(L_QT)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
    target_compile_definitions(${target} PUBLIC QT_NO_EMIT)
  endif()
endfunction()
