# The signature test signs with keys of its own.
find_package(OpenSSL REQUIRED)
target_link_libraries(tst_updatesignature PRIVATE OpenSSL::Crypto PkgConfig::LIBDEFLATE)
