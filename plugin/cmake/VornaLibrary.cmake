# One library per folder of plugin/source, so that the build itself keeps the
# layers: a folder's sources see only their own folder and the folders of the
# libraries they link, and an include of anything else is "file not found".
#
#   vorna_library(<folder>
#       DEPENDS <folder>...        the layers below that this one may include
#       UPWARD  <folder>...        includes that still run up the layers (say which)
#       SOURCES <file>...)         relative to the folder, subfolders included
#
# Each library's include root is a directory of its own in the build tree that
# holds one link, <folder> -> plugin/source/<folder>: its sources include
# "<folder>/X.h", and those of a library it links as "<dep>/Y.h", and nothing
# else under plugin/source resolves. The top level (PluginProcessor and the
# rest) is compiled in VORNA itself with plugin/source as its root, so it may
# include everything. scripts/check-layers reads these same calls and checks
# every header too, also the ones no source of their own folder includes.
#
# The caller sets these variables first:
#   VORNA_LIBRARY_TYPE      OBJECT in the plug-in's build (VORNA takes every
#                           object, so JUCE's symbols and ours end in one
#                           archive with no link order to get right); STATIC
#                           in the fuzz build, where each target links the
#                           libraries it needs.
#   VORNA_LIBRARY_SETTINGS  an interface or static target carrying JUCE's
#                           include directories and definitions and the system
#                           libraries, exactly as the final binary compiles
#                           JUCE; every library links it publicly, so whatever
#                           links a library sees JUCE as the library did.
#   VORNA_LIBRARY_BUILD_AFTER  (optional) targets whose generated headers the
#                           libraries include (the embedded font and page).
# The list of every library made is kept in the global property VORNA_LIBRARIES.

function(vorna_library folder)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;UPWARD;SOURCES")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "vorna_library(${folder}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()

    set(target vorna_${folder})
    set(root "${CMAKE_BINARY_DIR}/layers/${folder}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC)

    if(arg_SOURCES)
        add_library(${target} ${VORNA_LIBRARY_TYPE} ${arg_SOURCES})
        target_include_directories(${target} PUBLIC "${root}")
        target_link_libraries(${target} PUBLIC ${VORNA_LIBRARY_SETTINGS})
        # As the plug-in's own code: only the vorna_* exports leave the bundle.
        set_target_properties(${target} PROPERTIES
            POSITION_INDEPENDENT_CODE TRUE
            VISIBILITY_INLINES_HIDDEN TRUE
            C_VISIBILITY_PRESET hidden
            CXX_VISIBILITY_PRESET hidden)
        if(VORNA_LIBRARY_BUILD_AFTER)
            add_dependencies(${target} ${VORNA_LIBRARY_BUILD_AFTER})
        endif()
        set(scope PUBLIC)
    else()
        # A folder of headers only.
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE "${root}")
        set(scope INTERFACE)
    endif()

    foreach(dep IN LISTS arg_DEPENDS)
        if(NOT TARGET vorna_${dep})
            message(FATAL_ERROR "vorna_library(${folder}): vorna_${dep} is not made yet; "
                "plugin/source/CMakeLists.txt adds the folders from the bottom layer up")
        endif()
        target_link_libraries(${target} ${scope} vorna_${dep})
    endforeach()

    # An include that runs up the layers sees the folder's headers only, and
    # nothing else of the layer above comes with it. Static libraries also
    # link the folder above for its symbols (the linker takes the cycle); in
    # VORNA every object is in one archive anyway.
    foreach(up IN LISTS arg_UPWARD)
        target_include_directories(${target} ${scope} "${CMAKE_BINARY_DIR}/layers/${up}")
        if(VORNA_LIBRARY_TYPE STREQUAL "STATIC" AND arg_SOURCES)
            target_link_libraries(${target} PRIVATE "$<LINK_ONLY:$<TARGET_NAME_IF_EXISTS:vorna_${up}>>")
        endif()
    endforeach()

    set_property(GLOBAL APPEND PROPERTY VORNA_LIBRARIES ${target})
endfunction()
