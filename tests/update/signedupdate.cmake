# The signed-update tests sign with keys of their own and forge CRC-32s.
find_package(OpenSSL REQUIRED)
target_link_libraries(tst_signedupdate PRIVATE OpenSSL::Crypto PkgConfig::LIBDEFLATE)
