// Built-in pack formats, one line per (extension, opener), in registration
// order: for an extension listed twice (".vpk") the earlier opener is tried
// first. Adding a format: include its header and enable its lines below.

#include "packfile/registry.h"

#include "packfile/formats/apk.h"
#include "packfile/formats/fgp.h"
#include "packfile/formats/fpx.h"
#include "packfile/formats/gcf.h"
#include "packfile/formats/gma.h"
#include "packfile/formats/hog.h"
#include "packfile/formats/ol.h"
#include "packfile/formats/oo7.h"
#include "packfile/formats/ore.h"
#include "packfile/formats/pak.h"
#include "packfile/formats/pck.h"
#include "packfile/formats/vpk.h"
#include "packfile/formats/vpk_vtmb.h"
#include "packfile/formats/vpp.h"
#include "packfile/formats/wad3.h"
#include "packfile/formats/xzp.h"
#include "packfile/formats/zip.h"

namespace packfile {

std::vector<OpenerRegistration> builtinOpenerRegistrations() {
    const auto basic = adaptBasicOpenFactory;
    return {
        {APK_EXTENSION, basic(&APK::open)},
        {FGP_EXTENSION, basic(&FGP::open)},              // ".grp"
        {VPK_EXTENSION, basic(&VPK::open)},              // ".vpk", before VPK_VTMB
        {FPX_EXTENSION, basic(&FPX::open)},              // ".fpx"
        {GCF_EXTENSION, &GCF::open},                     // ".gcf", asks for a property
        {GMA_EXTENSION, basic(&GMA::open)},
        {HOG_EXTENSION, basic(&HOG::open)},
        {OL_EXTENSION, basic(&OL::open)},
        {OO7_EXTENSION, basic(&OO7::open)},              // ".007"
        {ORE_EXTENSION, basic(&ORE::open)},
        {PAK_EXTENSION, basic(&PAK::open)},
        {PAK_SIN_EXTENSION, basic(&PAK::open)},
        {PCK_EXTENSION, basic(&PCK::open)},              // ".pck"
        {PCK_EXE_EXTENSION, basic(&PCK::open)},          // ".exe"
        {PCK_BIN_EXTENSION, basic(&PCK::open)},          // ".bin"
        {PCK_X86_64_EXTENSION, basic(&PCK::open)},       // ".x86_64"
        {VPK_VTMB_EXTENSION, basic(&VPK_VTMB::open)},    // ".vpk", after VPK
        {VPP_EXTENSION, basic(&VPP::open)},              // ".vpp"
        {VPP_PC_EXTENSION, basic(&VPP::open)},           // ".vpp_pc"
        {VPP_XBOX2_EXTENSION, basic(&VPP::open)},        // ".vpp_xbox2"
        {WAD3_EXTENSION, basic(&WAD3::open)},
        {XZP_EXTENSION, basic(&XZP::open)},
        {BEE_PACK_EXTENSION, basic(&ZIP::open)},
        {BMZ_EXTENSION, basic(&ZIP::open)},
        {FPK_EXTENSION, basic(&ZIP::open)},
        {PK3_EXTENSION, basic(&ZIP::open)},
        {PK4_EXTENSION, basic(&ZIP::open)},
        {PKZ_EXTENSION, basic(&ZIP::open)},
        {ZIP_EXTENSION, basic(&ZIP::open)},
    };
}

} // namespace packfile
