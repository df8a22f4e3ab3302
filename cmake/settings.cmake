# What a build of the launcher is: its version, which is the package's too, and the operator's
# production endpoints. Included by the top-level CMakeLists.txt and by fuzz/CMakeLists.txt, which
# builds the back end on its own.
set(VELMORA_VERSION 0.1.0)

# The default profile's accounts site and game gateway, and what the page's New profile copies
# when there is no profile to copy from. A packager builds for a real site with
# -DVELMORA_PRODUCTION_SITE=… -DVELMORA_PRODUCTION_GATEWAY=… -DVELMORA_PRODUCTION_RELEASE_KEY=….
set(VELMORA_PRODUCTION_SITE "https://accounts.velmora.example" CACHE STRING
  "The default profile's accounts site (a base URL without a trailing slash)")
set(VELMORA_PRODUCTION_GATEWAY "203.0.113.17:5017" CACHE STRING
  "The default profile's game gateway (host:port)")

# The public key that signs the production site's releases, as `velmora-publish keygen` prints it:
# with it, even a first install of the production client takes only releases signed by that key.
# Empty: the production site's key is pinned on first use, like any other site's.
set(VELMORA_PRODUCTION_RELEASE_KEY "" CACHE STRING
  "The production site's release key (the line velmora-publish keygen prints)")
