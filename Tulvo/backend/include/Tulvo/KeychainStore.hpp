#pragma once
// The wg-quick text of every app-made tunnel, keys included, as one password item of the user's
// secret store per tunnel: service TulvoIdentifiers::keychainService, account the tunnel's UUID
// in upper case, label "Tulvo: " and the tunnel's name, the text as UTF-8 bytes.
// Stateless; called on the main thread only.

#include <optional>
#include <string>
#include <vector>

#include "Tulvo/Errors.hpp"
#include "TulvoKit/UUID.hpp"
#include "platform/keychain/Keychain.hpp"

namespace tulvo {

class KeychainStore {
  public:
    // A tunnel's text could not be written.
    class KeychainError : public UserFacingError {
      public:
        std::optional<std::string> errorDescription() const override;
    };

    // The attributes that find one tunnel's item.
    static keychain::ItemQuery baseQuery(const UUID& id);

    // The tunnel's text, or none when it has no item. Throws BackendError::configurationUnreadable.
    static std::optional<std::string> read(const UUID& id);
    // Updates the item, or creates it when there is none. Throws KeychainError.
    static void write(const std::string& text, const UUID& id, const std::string& name);
    // Deletes the item; a missing item counts as deleted. Throws SystemError in
    // keychain::statusErrorDomain whose code is the status.
    static void deleteItem(const UUID& id);
    // The tunnels that have an item, in the order the store gives them; items whose account is
    // not a UUID are left out. Throws BackendError::configurationUnreadable.
    static std::vector<UUID> list();
};

}  // namespace tulvo
