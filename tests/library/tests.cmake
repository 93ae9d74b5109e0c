# The audio fixture corpus: real files made with ffmpeg, plus tag layouts that
# only TagLib's writer makes. It is a build step, not a CTest fixture: test
# names are discovered at ctest time (gtest_discover_tests PRE_TEST), so
# FIXTURES_REQUIRED could not be attached to them; as a build step the corpus
# also exists when a test program is run by hand. It is remade when the script
# or the writer changes. Tests read it only; a test that edits a file copies
# it into its own temp folder first.
add_executable(tag_fixture_writer ${CMAKE_CURRENT_LIST_DIR}/../fixtures/tag_fixture_writer.cpp)
target_link_libraries(tag_fixture_writer PRIVATE PkgConfig::TAGLIB)

set(VELQUIN_AUDIO_CORPUS_DIR ${CMAKE_BINARY_DIR}/audio_corpus)
set(VELQUIN_AUDIO_CORPUS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../fixtures/make_audio_corpus.sh)
add_custom_command(
  OUTPUT ${VELQUIN_AUDIO_CORPUS_DIR}/.complete
  COMMAND bash ${VELQUIN_AUDIO_CORPUS_SCRIPT} ${VELQUIN_AUDIO_CORPUS_DIR} $<TARGET_FILE:tag_fixture_writer>
  DEPENDS ${VELQUIN_AUDIO_CORPUS_SCRIPT} tag_fixture_writer
  COMMENT "Making the audio fixture corpus"
  VERBATIM)
add_custom_target(velquin_audio_corpus DEPENDS ${VELQUIN_AUDIO_CORPUS_DIR}/.complete)

# Every test program links the support library, so each is built after the
# corpus and can find it through VELQUIN_AUDIO_CORPUS_DIR.
add_dependencies(velquin_test_support velquin_audio_corpus)
target_compile_definitions(velquin_test_support PUBLIC
  VELQUIN_AUDIO_CORPUS_DIR="${VELQUIN_AUDIO_CORPUS_DIR}")
