// The key-material file over any content: it loads, or it is damaged (ServiceError), never
// anything else. What loads is within the length limits, is exactly what the file spells (hex
// digits in either case), and derives a data key.

#include "FuzzSupport.h"

#include "console/cipher/HexText.h"
#include "console/cipher/KeyTexts.h"
#include "platform/AsciiCase.h"
#include "service/DataKey.h"
#include "service/KeyMaterialFile.h"
#include "service/ServiceError.h"

#include <sys/stat.h>

#include <optional>

using namespace qbx;
using fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzz::ScratchFolder() / "keymaterial";
    const std::string content(reinterpret_cast<const char*>(data), size);
    fuzz::WriteBytes(file, content);
    ::chmod(file.c_str(), 0600);
    std::optional<service::KeyMaterial> material;
    try {
        material = service::LoadKeyMaterial(file);
    } catch (const service::ServiceError&) {
        return 0;
    }
    Require(material.has_value(), "an existing file reads as missing");
    Require(material->primaryKeyText.Size() <= service::PrimaryKeyTextLimit &&
                material->secondaryKeyText.Size() <= service::SecondaryKeyTextLimit,
            "material beyond the length limits");
    const std::string spelled = "PrimaryKeyText=" + cipher::BytesToHex(material->primaryKeyText.View()) +
                                "\nSecondaryKeyText=" + cipher::BytesToHex(material->secondaryKeyText.View()) + "\n";
    Require(platform::UpperAscii(content) == platform::UpperAscii(spelled), "the material is not what the file spells");
    const secret::Secret key = service::DeriveDataKey(material->primaryKeyText.View(),
                                                      material->secondaryKeyText.View(), cipher::DerivationKey);
    Require(key.Size() <= service::DataKeyLength, "a data key longer than its length");
    return 0;
}
